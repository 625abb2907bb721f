#include "vellora_core/query/model.h"

#include <ctime>

namespace vellora::core::query {

namespace chr = std::chrono;

std::int64_t local_utc_offset_seconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

std::pair<UtcDateTime, UtcDateTime> Section::to_range() const { return to_range(local_utc_offset_seconds()); }

std::pair<UtcDateTime, UtcDateTime> Section::to_range(std::int64_t offset) const {
    const chr::year y{year};
    const chr::month m{month};
    const chr::year_month start_ym = y / m;
    const chr::year_month next_ym = start_ym + chr::months{1};
    const auto to_utc = [offset](chr::year_month ym) {
        const chr::sys_days d{ym / chr::day{1}};
        return UtcDateTime{chr::duration_cast<chr::nanoseconds>(d.time_since_epoch()) - chr::seconds{offset}};
    };
    return {to_utc(start_ym), to_utc(next_ym)};
}

std::pair<UtcDateTime, UtcDateTime> Segment::to_utc_range() const {
    return to_utc_range(local_utc_offset_seconds());
}

std::pair<UtcDateTime, UtcDateTime> Segment::to_utc_range(std::int64_t offset) const {
    const auto conv = [offset](NaiveDateTime t) {
        const auto whole = chr::floor<chr::seconds>(t);
        const auto frac = t - whole;
        return UtcDateTime{whole.time_since_epoch() - chr::seconds{offset} + frac};
    };
    return {conv(first), conv(end)};
}

FilterType filter_type_from_str(std::string_view text) {
    if (text == "filename") return FilterType::Filename;
    if (text == "tag") return FilterType::Tag;
    if (text == "color") return FilterType::Color;
    if (text == "file_type") return FilterType::FileType;
    if (text == "shape") return FilterType::Shape;
    if (text == "folder") return FilterType::Folder;
    if (text == "rating") return FilterType::Rating;
    return FilterType::Keyword;
}

Filter Filter::with_occur(const Filter& f, int occur) {
    if (occur == 2) return must_not(f.text);
    if (occur == 1) return must(f.text);
    return should(f.text);
}

std::optional<Filters::List> Filters::insert(FilterType kind, List list) {
    auto it = map_.find(kind);
    if (it == map_.end()) {
        map_.emplace(kind, std::move(list));
        return std::nullopt;
    }
    List old = std::move(it->second);
    it->second = std::move(list);
    return old;
}

bool Filters::map_insert(FilterType kind, const List& list) {
    auto it = map_.find(kind);
    if (it == map_.end()) {
        map_.emplace(kind, list);
        return true;
    }
    if (it->second == list) return false;
    it->second = list;
    return true;
}

bool Filters::set(const Filters& other) {
    bool changed = false;
    for (const auto& [kind, list] : other.map_) changed = map_insert(kind, list) || changed;
    return changed;
}

bool Filters::add_one(FilterType kind, const Filter& filter) {
    List& list = map_[kind];
    for (const Filter& f : list) {
        if (f == filter) return false;
    }
    std::erase_if(list, [&](const Filter& f) { return f.text == filter.text; });
    list.push_back(filter);
    return true;
}

bool Filters::add(const Filters& other) {
    bool changed = false;
    for (const auto& [kind, list] : other.map_) {
        for (const Filter& f : list) changed = add_one(kind, f) || changed;
    }
    return changed;
}

std::optional<Filter> Filters::remove_one(FilterType kind, const Filter& filter) {
    auto it = map_.find(kind);
    if (it == map_.end()) return std::nullopt;
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
        if (*f == filter) {
            Filter removed = *f;
            it->second.erase(f);
            return removed;
        }
    }
    return std::nullopt;
}

bool Filters::remove(const Filters& other) {
    bool changed = false;
    for (const auto& [kind, list] : other.map_) {
        for (const Filter& f : list) changed = remove_one(kind, f).has_value() || changed;
    }
    return changed;
}

std::optional<Filters::List> Filters::map_remove(FilterType kind) {
    auto it = map_.find(kind);
    if (it == map_.end()) return std::nullopt;
    List old = std::move(it->second);
    map_.erase(it);
    return old;
}

bool Filters::clear() {
    const bool had = !map_.empty();
    map_.clear();
    return had;
}

bool Filters::is_empty() const {
    for (const auto& [kind, list] : map_) {
        if (!list.empty()) return false;
    }
    return true;
}

const Filters::List* Filters::get(FilterType kind) const {
    auto it = map_.find(kind);
    return it == map_.end() ? nullptr : &it->second;
}

bool Filters::contains_key(FilterType kind) const { return map_.count(kind) != 0; }

bool Filters::contains(FilterType kind, const Filter& filter) const {
    const List* list = get(kind);
    if (!list) return false;
    for (const Filter& f : *list) {
        if (f == filter) return true;
    }
    return false;
}

Query Query::with_tag(Query q, std::int64_t tag_id) {
    q.filters.add_one(FilterType::Tag, Filter::should(std::to_string(tag_id)));
    return q;
}

namespace {

std::string query_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

const char* query_filter_type_name(FilterType t) {
    switch (t) {
        case FilterType::Filename: return "Filename";
        case FilterType::Keyword: return "Keyword";
        case FilterType::Tag: return "Tag";
        case FilterType::Color: return "Color";
        case FilterType::FileType: return "FileType";
        case FilterType::Shape: return "Shape";
        case FilterType::Folder: return "Folder";
        case FilterType::Rating: return "Rating";
    }
    return "Keyword";
}

template <class T>
std::string query_opt(const std::optional<T>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string Query::debug() const {
    std::string out = "Query { filtering: ";
    out += filtering ? "true" : "false";
    out += ", collection: ";
    switch (collection.kind) {
        case Collection::Kind::All: out += "All"; break;
        case Collection::Kind::Uncategorized: out += "Uncategorized"; break;
        case Collection::Kind::Untagged: out += "Untagged"; break;
        case Collection::Kind::Folder: {
            out += "Folder(" + std::to_string(collection.folder_id) + ", ";
            if (collection.folders) {
                out += "Some([";
                for (std::size_t i = 0; i < collection.folders->size(); ++i) {
                    if (i) out += ", ";
                    out += std::to_string((*collection.folders)[i]);
                }
                out += "])";
            } else {
                out += "None";
            }
            out += ")";
            break;
        }
    }
    out += ", filters: {";
    bool first_kind = true;
    for (const auto& [kind, list] : filters.map()) {
        out += first_kind ? "" : ", ";
        first_kind = false;
        out += query_filter_type_name(kind);
        out += ": [";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ", ";
            const Filter& f = list[i];
            out += f.occur == Occur::Must ? "Must(" : f.occur == Occur::MustNot ? "MustNot(" : "Should(";
            out += query_quoted(f.text) + ")";
        }
        out += "]";
    }
    out += "}, section: ";
    out += section ? "Some(Section { year: " + std::to_string(section->year) + ", month: " +
                         std::to_string(section->month) + ", count: " + std::to_string(section->count) + " })"
                   : std::string("None");
    out += ", segment: ";
    out += segment ? "Some(Segment { count: " + std::to_string(segment->count) + " })" : std::string("None");
    out += ", cursor: " + query_opt(cursor) + ", page: " + query_opt(page) + ", limit: " + std::to_string(limit);
    out += ", reverse: ";
    out += reverse ? "true" : "false";
    out += ", facet_counts: ";
    out += facet_counts ? "true" : "false";
    out += ", count: ";
    out += count ? "true" : "false";
    out += ", entry_type: ";
    out += entry_type == EntryType::Folder ? "Folder" : entry_type == EntryType::File ? "File" : "All";
    out += ", sort_by: ";
    out += sort_by ? "Some(" + std::string(db::to_text(*sort_by)) + ")" : std::string("None");
    out += ", sort_order: ";
    out += sort_order ? "Some(" + std::string(db::to_text(*sort_order)) + ")" : std::string("None");
    return out + " }";
}

}  // namespace vellora::core::query
