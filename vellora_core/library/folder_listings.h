// The orders of folder listings (a folder's children, the root's files, the
// trash), kept per folder, child kind and sort key, so each page is taken from
// an order sorted once. An order stays until a committed change names that
// folder: `note` sees every change the writer publishes, right after its
// COMMIT and before the write is confirmed, so a read after a confirmed write
// never takes an order from before it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/model.h"
#include "vellora_core/db/sqlite/database.h"
#include "vellora_core/query/entry_reads.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {

struct ListingPage {
    std::int64_t parent_id = 0;
    query::ChildKind kind = query::ChildKind::Any;
    std::optional<db::SortBy> sort_by;
    std::optional<db::SortOrder> sort_order;
    bool pin_folders = false;
    std::uint64_t page = 1;   // from 1; wraps like the limit below
    std::uint64_t limit = 0;  // the query's limit taken as unsigned
};

class FolderListings {
public:
    explicit FolderListings(std::size_t capacity = 16) : capacity_(capacity) {}

    // One committed change: every order of a folder it names is dropped.
    void note(const db::Event& e);

    // The ids of one page of the listing, in the order the in-memory sort of
    // every child would give (folders first when pinned; Desc the mirror).
    Result<std::vector<std::int64_t>, Error> page(db::Database& database, const ListingPage& p);

private:
    struct Key {
        std::int64_t parent_id;
        query::ChildKind kind;
        int sort_by;  // -1: none
        bool operator==(const Key& o) const = default;
    };
    struct Order {
        std::uint64_t built_at = 0;
        std::vector<std::int64_t> all, folders, files;  // ascending by the key
    };

    Result<std::shared_ptr<const Order>, Error> order_for(db::Database& database, const Key& key,
                                                          std::optional<db::SortBy> sort_by);
    bool fresh(const Key& key, const Order& o) const;  // with mu_ held
    void touch(std::int64_t folder_id);                // with mu_ held

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::uint64_t clock_ = 0;
    std::unordered_map<std::int64_t, std::uint64_t> changed_at_;
    std::list<std::pair<Key, std::shared_ptr<const Order>>> orders_;  // most recent first
};

}  // namespace vellora::core::library
