// Arbitrary bytes as a whole columnar file: the footer, the key table and
// every column it lists, read by row and by value range.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumidex/columnar/columnar.h"

using namespace lumidex;
using namespace lumidex::columnar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reader = ColumnarReader::open(ownedbytes::FileSlice(std::vector<uint8_t>(data, data + size)));
    if (!reader.ok()) return 0;
    auto cols = reader->list_columns();
    if (!cols.ok()) return 0;
    for (auto& [name, handle] : *cols) {
        (void)reader->read_columns(name);
        auto col = handle.open();
        if (!col.ok()) continue;
        for (uint32_t r = 0; r < col->index.num_rows() && r < 4096; ++r) {
            auto [a, b] = col->index.value_row_range(r);
            for (uint32_t i = a; i < b; ++i) {
                if (col->values) (void)col->values->get_val(i);
                if (col->u128_values) (void)col->u128_values->get_val(i);
            }
        }
        std::vector<uint32_t> rows;
        if (col->values) col->values->row_ids_in_value_range(0, ~0ULL, 0, 4096, rows);
        if (col->u128_values) col->u128_values->row_ids_in_value_range(0, ~static_cast<common::u128>(0), 0, 4096, rows);
    }
    return 0;
}
