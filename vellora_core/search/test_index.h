// For the tests of what a stopped library leaves: the live generation's last
// commit as its files hold it, read while no program has the index open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lumidex/lumidex.h"
#include "platform/file_system.h"
#include "vellora_core/search/indexing.h"

namespace vellora::core::search::testing {

struct CommittedIndex {
    std::uint64_t documents = 0;  // live ones, deletes taken off
    std::string mark;             // the commit's payload, "" without one
};

inline std::optional<CommittedIndex> read_committed(const std::filesystem::path& index_root) {
    auto files = platform::linux_file_system();
    const std::filesystem::path folder = index_root / std::to_string(indexing::current_generation(index_root, *files));
    auto index = lumidex::Index::open_in_folder(folder, files);
    if (!index.ok()) return std::nullopt;
    auto metas = index->load_metas();
    if (!metas.ok()) return std::nullopt;
    CommittedIndex out;
    for (const lumidex::SegmentMeta& s : metas->segments) out.documents += s.max_doc() - s.num_deleted_docs();
    out.mark = metas->payload.value_or("");
    return out;
}

}  // namespace vellora::core::search::testing
