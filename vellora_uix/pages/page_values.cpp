/*
 * Turns ids, filter kinds and facet values into the texts of the client state, and reads such
 * texts back. The functions share no state. The parsers answer none for bad input, and
 * tag_counts_from_facets builds on that to file unreadable keys under id 0.
 */
#include "vellora_uix/pages/page_values.h"

#include <algorithm>
#include <charconv>

namespace vellora::uix::pages {

std::string id_key(std::uint64_t id) { return "~n" + std::to_string(id); }
std::string page_path(std::uint64_t page_id) { return "/pages/~i" + std::to_string(page_id); }

// The enum's value is the index, so the table has to keep the enum's order. A value past its end
// reads as "keyword".
std::string_view filter_type_name(core::query::FilterType t) {
    static constexpr std::string_view names[] = {"filename", "keyword", "tag",    "color",
                                                 "file_type", "shape",  "folder", "rating"};
    const auto i = static_cast<std::size_t>(t);
    return i < std::size(names) ? names[i] : "keyword";
}

std::string_view occur_name(core::query::Occur o) {
    switch (o) {
        case core::query::Occur::Must: return "must";
        case core::query::Occur::MustNot: return "must_not";
        default: return "should";
    }
}

state::StateChange notify_error_change(const std::string& message) {
    codec::Value v = codec::Value::object();
    v.push("message", message);
    v.push("type", "error");
    return state::StateChange::push("/notifications", std::move(v));
}

std::string facet_key(core::query::FilterType t, std::string_view value) {
    const bool id_kind = t == core::query::FilterType::Tag || t == core::query::FilterType::Folder;
    // The "__" facets are not ids even for tags and folders: Tag with "12" gives "~n12", but a
    // value such as "__x" gives "~s__x".
    const bool special = value.substr(0, 2) == "__";
    return std::string(id_kind && !special ? "~n" : "~s") + std::string(value);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so "12a" is caught by the end check
    // and a number too large for the type by the error code.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// "/a/" gives "", "a", "", and an empty text gives one empty piece. The pieces are views into
// `text`, which has to outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const auto to = text.find('/', from);
        if (to == std::string_view::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, to - from));
        from = to + 1;
    }
}

std::unordered_map<std::int64_t, std::uint64_t> tag_counts_from_facets(const std::map<std::string, std::uint64_t>& facets) {
    std::unordered_map<std::int64_t, std::uint64_t> out;
    out.reserve(facets.size());
    for (const auto& [key, count] : facets) {
        // "/tag/42" gives 42. The first five bytes are skipped without being compared.
        const auto id = key.size() > 5 ? parse_i64(std::string_view(key).substr(5)) : std::nullopt;
        out.insert_or_assign(id.value_or(0), count);
    }
    return out;
}

void sort_ranked_tags(std::vector<RankedTag>& list) {
    std::sort(list.begin(), list.end(), [](const RankedTag& a, const RankedTag& b) {
        if (a.count != b.count) return a.count > b.count;
        // Reads through the pointer, so each tag in the list has to be set.
        return a.tag->id > b.tag->id;
    });
}

}  // namespace vellora::uix::pages
