// The orders of folder listings (a folder's children, the root's files, the
// trash), kept per folder, child kind and sort key, so each page is taken from
// an order sorted once. `note` sees every change the writer publishes, right
// after its COMMIT and before the write is confirmed, with the rows as
// committed, and keeps them with every kept order of the folders they left or
// entered; the next page moves them into place instead of sorting the folder
// anew, so a read after a confirmed write never takes an order from before it.
// An order never kept is read in pieces of its ids, several at once on pooled
// connections, each reader's rows sorted on its thread, then merged.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/event.h"
#include "vellora_core/db/model.h"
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

// One page of every entry outside the trash of one type, by a key other than
// the id (ties by id; Desc the mirror).
struct AllFilesPage {
    query::EntryType type = query::EntryType::All;
    db::SortBy sort_by = db::SortBy::Name;
    std::optional<db::SortOrder> sort_order;
    std::uint64_t page = 1;   // from 1
    std::uint64_t limit = 0;
};

// The statements behind the listings, for checking the planner's choices:
// the whole listing in the order its index keeps (any order where none
// does; `scan`: every row of the table read in its own order, for a folder
// that holds much of it), and one page of a plain listing by the id or the
// ranking (empty for the other keys).
namespace listing_sql {
std::string whole(std::int64_t parent_id, query::ChildKind kind, std::optional<db::SortBy> by, bool scan = false);
std::string page(std::optional<db::SortBy> by, std::optional<db::SortOrder> order);
// The rows of `whole` within a range of ids (?2 to ?3; of rowids when `scan`,
// the rowid then last), in that column's order, at most ?4 of them: the
// pieces a whole listing is read in, several at once.
std::string piece(std::int64_t parent_id, query::ChildKind kind, std::optional<db::SortBy> by, bool scan = false);
// The rows of a folder (?1) whose ids lie from ?2 to ?3, counted; and one
// page of its ids, at most ?3 of them past the first ?4, from ?2 on (`desc`:
// from ?2 down): how a page by id far from the start reaches its position.
std::string count_ids();
std::string id_page_from(bool desc);
}  // namespace listing_sql

class FolderListings {
public:
    explicit FolderListings(std::size_t capacity = 16) : capacity_(capacity) {}

    // One committed change: the rows it names are kept with every kept order
    // of the folders they left or entered.
    void note(const db::Event& e);

    // The ids of one page of the listing, in the order the in-memory sort of
    // every child gives (the key, then the folder's own order: ranking, or
    // most recently updated first in the trash; folders first when pinned;
    // Desc the mirror). A page of a plain listing by the id or the ranking (by
    // ranking, within its first 1,000 rows) comes from that column's index
    // while no order is kept; the second such page past the first 10,000
    // rows keeps one.
    Result<std::vector<std::int64_t>, Error> page(db::Database& database, const ListingPage& p);

    // The ids of one page of every entry outside the trash, from an order
    // read once (the compared columns of every entry whose parent is not the
    // trash, less those whose parent `in_trash` tells lies in it) and kept
    // like a folder's: each entry changed since is moved into place. A folder
    // moved or deleted changes what lies in the trash, so the order is read
    // again.
    Result<std::vector<std::int64_t>, Error> all_files_page(db::Database& database, const AllFilesPage& p,
                                                            const std::function<bool(std::int64_t)>& in_trash);

    // One entry of an order: its id and what the comparison reads. Plain
    // data, so that moving rows within an order is a memory move.
    struct Row {
        std::int64_t id = 0;
        // The sort key's value (an area as its bits); for the name order the
        // first half of the head of the name's sort key, as its bits.
        std::int64_t key = 0;
        std::int64_t ranking = 0;
        std::int64_t updated_at = 0;
        // The name order only: the head's second half (the head decides most
        // comparisons without reading the name itself), and the name's slot
        // in the order's names (none where the head holds the whole key).
        std::uint64_t name_low = 0;
        std::uint32_t name = 0;
        bool absent = false;     // an optional key without a value
    };

    // The names of an order's rows by slot, as views of bytes that never move:
    // a reader's names in one block (so that a listing read copies each name
    // once), a changed row's in a text of its slot's own, used again with it.
    struct Names {
        std::vector<std::string_view> slots;
        std::vector<std::uint32_t> free;
        std::vector<std::vector<char>> blocks;
        std::unordered_map<std::uint32_t, std::string> changed;
    };

private:
    struct Key {
        std::int64_t parent_id;
        query::ChildKind kind;
        int sort_by;  // -1: none
        bool operator==(const Key& o) const = default;
    };
    struct Order {
        std::mutex refresh;  // held by the one reader building or updating it
        bool built = false;
        std::vector<Row> folders, files;  // each ascending in the listing's order
        Names names;  // for the name order
        // Guarded by FolderListings::mu_: the rows changed since last applied
        // as committed (none once gone from the folder), or the whole order
        // to be read again.
        std::unordered_map<std::int64_t, std::shared_ptr<const db::Entry>> changed;
        bool stale = false;
    };

    struct AllKey {
        query::EntryType type;
        int sort_by;
        bool operator==(const AllKey& o) const = default;
    };

    std::shared_ptr<Order> order_for(const Key& key);
    std::shared_ptr<Order> all_order_for(const AllKey& key);
    // With mu_ held: keeps one change with `order`.
    static void mark_order(Order& order, std::int64_t entry_id, const std::shared_ptr<const db::Entry>& now);
    // Whether an order of `key` is kept and built, kept but not yet read, or neither.
    enum class Held { None, Noted, Built };
    Held held(const Key& key);
    Result<void, Error> bring_up_to_date(db::Database& database, const Key& key, std::optional<db::SortBy> sort_by,
                                         Order& order);
    // With mu_ held; `now` is the row as committed, none when it left the folder.
    void mark(std::int64_t folder_id, std::int64_t entry_id, const std::shared_ptr<const db::Entry>& now);

    const std::size_t capacity_;
    std::mutex mu_;
    std::list<std::pair<Key, std::shared_ptr<Order>>> orders_;  // most recent first
    std::list<std::pair<AllKey, std::shared_ptr<Order>>> all_orders_;  // the same, of the all-files listing
};

}  // namespace vellora::core::library
