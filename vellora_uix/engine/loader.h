// Loader: pages through the result of one library query. It remembers the
// query, where the last page ended and whether more may follow. Shared by the
// page that shows a listing, the actions that work on all of it and the
// command palette; one read-write lock guards its state and is held across the
// query, so two users never load the same page twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/result.h"
#include "vellora_core/library/library.h"
#include "vellora_core/records/error.h"
#include "vellora_core/records/query.h"

namespace vellora::core::library {
class Library;
}

namespace vellora::uix {

// Runs one query against a library.
using RunQuery = std::function<Result<core::query::QueryResult, core::Error>(const core::query::Query&)>;
RunQuery run_query_of(const core::library::Library& library);

class Loader {
public:
    // Starts as reset() leaves it.
    Loader(core::query::Query query, std::uint64_t page_size);

    core::query::Query query() const;
    void reset(core::query::Query query);
    void rewind();
    std::uint64_t page_size() const;
    void set_page_size(std::uint64_t n);

    // The total when a query reported one, else a count query; an error counts 0.
    std::uint64_t count(const RunQuery& run);
    // The ids of the next page; empty without a query once a short page came.
    // `epoch`, when given, receives the listing the ids belong to (see epoch()).
    Result<std::vector<std::int64_t>, core::Error> load_next(const RunQuery& run, std::uint64_t* epoch = nullptr);
    // The first page again, advancing the state as load_next does.
    Result<std::vector<std::int64_t>, core::Error> reload(const RunQuery& run, std::uint64_t* epoch = nullptr);
    // At most n ids from the start of the listing; the next page follows them.
    Result<std::vector<std::int64_t>, core::Error> load_first(const RunQuery& run, std::uint64_t n,
                                                              std::uint64_t* epoch = nullptr);
    // Counts the listings this loader has started: reset() and rewind() begin
    // a new one, and ids loaded for an earlier one are stale.
    std::uint64_t epoch() const;
    // A new loader with its own lock and a copy of every field.
    std::shared_ptr<Loader> duplicate() const;

    bool has_more() const;
    std::optional<std::int64_t> cursor() const;
    std::uint64_t page() const;

private:
    Result<core::query::QueryResult, core::Error> run_page(const RunQuery& run, std::optional<std::int64_t> cursor,
                                                           std::uint64_t page, std::uint64_t limit) const;
    void advance(const std::vector<std::int64_t>& ids);

    mutable std::shared_mutex mu_;
    std::optional<std::int64_t> cursor_;
    std::optional<std::uint64_t> total_;
    core::query::Query query_;
    std::uint64_t page_size_;
    std::uint64_t page_ = 1;
    bool has_more_ = true;
    std::uint64_t epoch_ = 0;
};

// The targets of a user action: listed ids, or all entries of a query except
// some, read through a private copy of the page's loader when the first target
// is asked for.
struct EntrySelection {
    enum class Mode : std::uint8_t { Listed, AllExcept };
    Mode mode = Mode::Listed;
    std::uint64_t count = 0;
    std::vector<std::int64_t> ids;  // in order (a FIFO for the action)
    std::vector<std::int64_t> except;
    std::shared_ptr<Loader> loader;
    std::size_t taken = 0;  // how many of `ids` were handed out
    std::optional<core::Error> failed;  // a page that failed, told once the ids before it are out

    // The next target: listed ids first, in order, then the loader's pages,
    // each id once; excluded ids are skipped. None at the end; a failed page
    // is returned after the ids read before it.
    Result<std::optional<std::int64_t>, core::Error> next(const core::library::Library& library);
    Result<std::optional<std::int64_t>, core::Error> next(const RunQuery& run);

    static EntrySelection listed(std::vector<std::int64_t> ids);
    static EntrySelection all_except(std::vector<std::int64_t> excluded, std::shared_ptr<Loader> loader);
    // From a page's selection and loader: the all-except form gets a rewound duplicate.
    static EntrySelection from_page_selection(const Loader& page_loader, bool all_except,
                                              std::vector<std::int64_t> ids);

private:
    void read_listing(const RunQuery& run);
};

}  // namespace vellora::uix
