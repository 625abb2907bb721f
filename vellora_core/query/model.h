// The library listing query: which entries, how many, in which order, and the
// filter collection the filter bar edits. Plain values, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vellora_core/db/model.h"

namespace vellora::core::query {

// A date and time of day without zone.
using NaiveDateTime = std::chrono::time_point<std::chrono::local_t, std::chrono::nanoseconds>;
// A date-time without zone that stands for a UTC instant.
using UtcDateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Collection {
    enum class Kind { All, Uncategorized, Untagged, Folder };
    Kind kind = Kind::All;
    std::int64_t folder_id = 0;                        // Folder only
    std::optional<std::vector<std::int64_t>> folders;  // Folder only: its ancestor chain

    static Collection all() { return {}; }
    static Collection uncategorized() { return {Kind::Uncategorized, 0, std::nullopt}; }
    static Collection untagged() { return {Kind::Untagged, 0, std::nullopt}; }
    static Collection folder(std::int64_t id) { return {Kind::Folder, id, std::nullopt}; }
    friend bool operator==(const Collection&, const Collection&) = default;
};

enum class EntryType : std::uint8_t { All = 0, Folder = 1, File = 2 };

struct Section {
    std::int32_t year = 0;
    std::uint32_t month = 1;  // 1..12
    std::uint32_t count = 0;

    // [first instant of the month, first instant of the next month), local
    // wall-clock midnights shifted by the UTC offset in force now (read once).
    std::pair<UtcDateTime, UtcDateTime> to_range() const;
    // The same with a given offset (seconds east of UTC).
    std::pair<UtcDateTime, UtcDateTime> to_range(std::int64_t utc_offset_seconds) const;
    friend bool operator==(const Section&, const Section&) = default;
};

struct Segment {
    NaiveDateTime first{};
    NaiveDateTime last{};
    NaiveDateTime end{};
    std::uint32_t count = 0;

    // (first, end) moved from local wall-clock time to UTC with the offset in force now.
    std::pair<UtcDateTime, UtcDateTime> to_utc_range() const;
    std::pair<UtcDateTime, UtcDateTime> to_utc_range(std::int64_t utc_offset_seconds) const;
    friend bool operator==(const Segment&, const Segment&) = default;
};

// The current offset of local time from UTC, in seconds, east positive.
std::int64_t local_utc_offset_seconds();

enum class FilterType : std::uint8_t {
    Filename = 0, Keyword = 1, Tag = 2, Color = 3, FileType = 4, Shape = 5, Folder = 6, Rating = 7
};
// Never fails: an unknown text (and "keyword") is Keyword; exact comparison.
FilterType filter_type_from_str(std::string_view text);

enum class Occur : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };

struct Filter {
    Occur occur = Occur::Should;
    std::string text;

    static Filter should(std::string t) { return {Occur::Should, std::move(t)}; }
    static Filter must(std::string t) { return {Occur::Must, std::move(t)}; }
    static Filter must_not(std::string t) { return {Occur::MustNot, std::move(t)}; }
    const std::string& value() const { return text; }
    // 2 gives MustNot, 1 Must, anything else Should.
    static Filter with_occur(const Filter& f, int occur);
    friend bool operator==(const Filter&, const Filter&) = default;
};

// Filters by kind, iterated in FilterType order and list order within a kind.
class Filters {
public:
    using List = std::vector<Filter>;
    using Map = std::map<FilterType, List>;

    std::optional<List> insert(FilterType kind, List list);
    bool map_insert(FilterType kind, const List& list);
    bool set(const Filters& other);
    bool add_one(FilterType kind, const Filter& filter);
    bool add(const Filters& other);
    std::optional<Filter> remove_one(FilterType kind, const Filter& filter);
    bool remove(const Filters& other);
    std::optional<List> map_remove(FilterType kind);
    bool clear();
    bool is_empty() const;
    const List* get(FilterType kind) const;
    bool contains_key(FilterType kind) const;
    bool contains(FilterType kind, const Filter& filter) const;
    const List* filename() const { return get(FilterType::Filename); }
    const Map& map() const { return map_; }
    friend bool operator==(const Filters&, const Filters&) = default;

private:
    Map map_;
};

struct Query {
    bool filtering = true;
    Collection collection;
    Filters filters;
    std::optional<Section> section;
    std::optional<Segment> segment;
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> page;
    std::int32_t limit = 20;
    bool reverse = false;
    bool facet_counts = false;
    bool count = false;
    EntryType entry_type = EntryType::All;
    std::optional<db::SortBy> sort_by;
    std::optional<db::SortOrder> sort_order;

    // Builder steps: each takes the query by value and returns it.
    static Query make() { return Query{}; }
    static Query set_filtering(Query q, bool flag) { q.filtering = flag; return q; }
    static Query in_folder(Query q, std::int64_t folder_id) { q.collection = Collection::folder(folder_id); return q; }
    static Query all(Query q) { q.collection = Collection::all(); return q; }
    static Query uncategorized(Query q) { q.collection = Collection::uncategorized(); return q; }
    static Query with_limit(Query q, std::int32_t n) { q.limit = n; return q; }
    static Query with_filters(Query q, Filters f) { q.filters = std::move(f); return q; }
    static Query with_tag(Query q, std::int64_t tag_id);
    static Query with_count(Query q, bool flag) { q.count = flag; return q; }
    static Query with_entry_type(Query q, EntryType t) { q.entry_type = t; return q; }
    static Query build(Query q) { return q; }
    // One line naming every field, as the search logs print it.
    std::string debug() const;
    friend bool operator==(const Query&, const Query&) = default;
};

struct QueryResult {
    std::optional<std::uint64_t> count;
    std::vector<std::int64_t> ids;
    std::optional<std::map<std::string, std::uint64_t>> facet_counts;
    std::uint64_t page = 0;
    std::uint64_t limit = 0;
};

}  // namespace vellora::core::query
