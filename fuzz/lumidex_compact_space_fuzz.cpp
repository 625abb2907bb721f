// Arbitrary bytes as 128-bit column values in the compact space.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lumidex/columnar/compact_space.h"

using namespace lumidex;
using namespace lumidex::columnar;

// Opens the input as a column, reads up to 4096 rows singly, then asks for rows between the
// column's own minimum and maximum. Input that does not open ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto col = open_u128_column_values(ownedbytes::OwnedBytes(std::vector<uint8_t>(data, data + size)));
    if (!col.ok()) return 0;
    for (uint32_t r = 0; r < (*col)->num_values() && r < 4096; ++r) (void)(*col)->get_val(r);
    std::vector<uint32_t> rows;
    (*col)->row_ids_in_value_range((*col)->min_value(), (*col)->max_value(), 0, 4096, rows);
    return 0;
}
