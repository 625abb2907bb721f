// Arbitrary bytes through one reader of the engine's stored files, chosen at
// build time: 1 the file footer, 2 the composite table, 3 the document store,
// 4 the stored document record with its values, 5 meta.json and ".managed.json".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/codec/json_text.h"
#include "lumidex/src/directory/composite_file.h"
#include "lumidex/src/directory/footer.h"
#include "lumidex/src/index/index_meta.h"
#include "lumidex/src/schema/schema.h"
#include "lumidex/src/store/store.h"

using namespace lumidex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FileSlice file(std::vector<uint8_t>(data, data + size));
#if VL_LUMIDEX_STORAGE_TARGET == 1
    auto r = Footer::extract_footer(file);
    if (r.ok()) (void)r->second.read_bytes();
#elif VL_LUMIDEX_STORAGE_TARGET == 2
    auto c = CompositeFile::parse(file);
    if (c.ok()) {
        for (Field f = 0; f < 16; ++f) {
            for (size_t idx = 0; idx < 2; ++idx) {
                if (auto s = c->open_read_with_idx(f, idx)) (void)s->read_bytes();
            }
        }
    }
#elif VL_LUMIDEX_STORAGE_TARGET == 3
    auto r = StoreReader::open(file, 2);
    if (r.ok()) {
        // The second pass reads blocks decoded before only up to each document's end.
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t d = 0; d < 64; ++d) (void)r->get(d);
        }
        (void)r->iter_raw();
    }
#elif VL_LUMIDEX_STORAGE_TARGET == 4
    common::Bytes cur(data, size);
    (void)Document::deserialize(cur);
#else
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto meta = UntrackedIndexMeta::parse(text);
    if (meta.ok()) {
        SegmentMetaInventory inventory;
        (void)meta->track(inventory).to_pretty_json();
    }
    (void)vellora::codec::parse(text);
#endif
    return 0;
}
