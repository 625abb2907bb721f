// Readers of a segment's inverted-index bytes, one per binary
// (VL_LUMIDEX_SEGMENT_TARGET): 1 the term dictionary (key table and term-info
// store), 2 a term's postings, 3 a term's positions, 4 a field-norm section.
// Damaged input must give an error, never a crash or a read outside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumidex/src/postings/postings.h"

using namespace lumidex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
#if VL_LUMIDEX_SEGMENT_TARGET == 1
    auto d = TermDictionary::open(FileSlice(bytes));
    if (!d.ok()) return 0;
    auto s = d->stream();
    if (!s.ok()) return 0;
    for (int i = 0; i < 100000; ++i) {
        auto more = s->advance();
        if (!more.ok() || !*more) break;
        (void)d->term_info_from_ord(s->term_ord());
    }
    (void)d->term_info_from_ord(d->num_terms());
#elif VL_LUMIDEX_SEGMENT_TARGET == 2
    // First bytes: record option, doc freq; the rest is the term's postings.
    if (size < 5) return 0;
    const auto option = static_cast<IndexRecordOption>(data[0] % 3);
    const uint32_t doc_freq = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | static_cast<uint32_t>(data[4] & 0x7F) << 24;
    TermInfo info{doc_freq, {0, size - 5}, {0, 0}};
    auto p = read_postings_from_term_info(info, FileSlice(std::vector<uint8_t>(data + 5, data + size)), nullptr, option, option);
    if (!p.ok()) return 0;
    for (DocId d = p->doc(); d != TERMINATED; d = p->advance()) (void)p->term_freq();
#elif VL_LUMIDEX_SEGMENT_TARGET == 3
    if (size < 2) return 0;
    auto r = PositionReader::open(OwnedBytes(std::vector<uint8_t>(data + 1, data + size)));
    if (!r.ok()) return 0;
    std::vector<uint32_t> out(data[0] + 1);
    for (uint64_t at : {uint64_t{0}, uint64_t{130}, uint64_t{5}, uint64_t{300}}) (void)r->read(at, out.data(), out.size());
#elif VL_LUMIDEX_SEGMENT_TARGET == 4
    if (size < 1) return 0;
    auto f = FieldNormReaders::open(FileSlice(std::vector<uint8_t>(data + 1, data + size)), data[0], "fuzz.fieldnorm");
    if (!f.ok()) return 0;
    for (Field field = 0; field < 4; ++field) {
        auto r = f->get_field(field);
        if (r.ok() && *r) {
            for (uint32_t d = 0; d < data[0]; ++d) (void)(*r)->fieldnorm_id(d);
        }
    }
#endif
    return 0;
}
