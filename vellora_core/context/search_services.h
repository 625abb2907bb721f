// The face of the library's search index and what one entry's document is made from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/model.h"
#include "vellora_core/query/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

// What one entry's search document is made from: the entry row, its chain of
// folders (the parent up to the root or the trash) and its tag names (none
// for NULL tags). The indexing jobs build it; the search index reads it.
struct EntryDoc {
    const db::Entry* entry = nullptr;
    std::vector<std::int64_t> folder_ids;
    std::optional<std::vector<std::string>> tag_names;
};

// The layout of the index's documents, kept as "index_version" in main.db:
// an index of an older layout is rebuilt.
inline constexpr std::uint32_t kIndexDocumentVersion = 9;

// The library's search index.
class SearchIndex {
public:
    virtual ~SearchIndex() = default;
    virtual Result<query::QueryResult, Error> search(const query::Query& q) = 0;
    // Counts of the matching entries per facet path below `root` ("/folder",
    // "/tag"), e.g. "/tag/10042" -> 3.
    virtual Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query& q,
                                                                       std::string_view root) = 0;
    // The number of matching entries.
    virtual Result<std::uint64_t, Error> count(const query::Query& q) = 0;
    // Commits what is pending and releases the index at shutdown.
    virtual void close() = 0;

    // The opstamp of the write, 0 when nothing was written.
    virtual std::uint64_t index_entry(const EntryDoc& doc) = 0;
    // A failing entry is logged and skipped.
    virtual void index_entries(const std::vector<EntryDoc>& docs) = 0;
    virtual std::uint64_t delete_entries(std::int64_t id) = 0;
    virtual Result<std::uint64_t, Error> commit() = 0;
    // Opens a fresh index beside the live one; nothing while one is open.
    virtual Result<void, Error> rebuild() = 0;
    // The rebuilt index replaces the live one.
    virtual Result<void, Error> finish_rebuild() = 0;
    // Removes the rebuild marker; a missing one is no error.
    virtual void clear_rebuild_mark() = 0;
    // Whether the rebuild marker (the file, or a folder of that name) is there.
    virtual bool needs_rebuild() const = 0;
    // True when the last run ended without closing the index (killed, a
    // crash): what it indexed after its last commit may be gone.
    virtual bool unclean_start() const { return false; }
    // The check after an unclean start has been done.
    virtual void clear_unclean_start() {}
    // True once after a commit failed since the last call: what that commit
    // held is not in the index (it is asked again of main.db by a rebuild).
    virtual bool take_dropped_writes() { return false; }
    // The id and digest of every document the live generation holds.
    virtual Result<std::vector<std::pair<std::int64_t, std::uint64_t>>, Error> held_documents() {
        return err(Error::make(ErrorKind::IndexingNotExists));
    }
    // The digest the document of `doc` holds once indexed.
    virtual std::uint64_t document_digest(const EntryDoc& doc) const { (void)doc; return 0; }
};

}  // namespace vellora::core
