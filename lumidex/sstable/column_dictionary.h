// Collects the distinct terms of a string or bytes column with first-seen ids
// and writes them as one unit-valued table, returning id -> ordinal.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"

namespace lumidex::sstable {

class ColumnDictionaryBuilder {
public:
    uint32_t term_id(common::Bytes term);
    size_t num_terms() const { return terms_.size(); }
    // mapping[first-seen id] = the term's ordinal in the written table.
    common::IoResult<std::vector<uint32_t>> serialize(common::Writer& sink) const;

private:
    struct Hash {
        size_t operator()(const std::string& s) const;
    };
    std::unordered_map<std::string, uint32_t, Hash> terms_;
};

}  // namespace lumidex::sstable
