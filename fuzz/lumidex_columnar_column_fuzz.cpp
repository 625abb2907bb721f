// Arbitrary bytes as one column: values codec record plus column index, split
// by the trailing length as the reader does, for a u64 and a text column.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumidex/columnar/columnar.h"

using namespace lumidex;
using namespace lumidex::columnar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (ColumnType t : {ColumnType::U64, ColumnType::Str}) {
        auto col = open_column(ownedbytes::OwnedBytes(std::vector<uint8_t>(data, data + size)), t);
        if (!col.ok()) continue;
        for (uint32_t r = 0; r < col->index.num_rows() && r < 4096; ++r) (void)col->row_values(r);
        if (col->index.kind() == ColumnIndex::Kind::Optional) {
            const auto& o = col->index.optional();
            for (uint32_t k = 0; k < o.num_non_null_rows() && k < 4096; ++k) (void)o.select(k);
        }
    }
    auto values = open_column_values(ownedbytes::OwnedBytes(std::vector<uint8_t>(data, data + size)));
    if (values.ok()) {
        for (uint32_t r = 0; r < (*values)->num_values() && r < 4096; ++r) (void)(*values)->get_val(r);
    }
    return 0;
}
