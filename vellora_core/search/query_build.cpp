/*
 * Turns a parsed search into one boolean query over the index. build_query gathers clauses in a
 * single list, each required: first the collection, entry type and trash, then one group per kind
 * of filter, inside which the occurrences of the filters decide. The filters are first sorted into
 * lists by kind and closed into groups only after the loop, since a group of exclusions alone
 * needs a clause that matches the rest. A kind without filters must add no clause, because an
 * empty group matches nothing. Name filters take one of three routes: fuzzy for letters, direct
 * comparison for plain text, a pattern for the rest.
 */
#include "vellora_core/search/query_build.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lumidex/lumidex.h"
#include "vellora_core/search/color_query.h"
#include "vellora_core/search/entry_doc.h"
#include "vellora_core/search/fuzzy_query.h"
#include "vellora_core/search/literal_query.h"
#include "vellora_core/search/single_cjk_tokenizer.h"
#include "vellora_core/util/color.h"

namespace vellora::core::search {

namespace {

using query::FilterType;
using Clause = std::pair<lumidex::Occur, lumidex::BoxedQuery>;
using TermPair = std::pair<lumidex::Occur, lumidex::Term>;

lumidex::Occur qb_occur(query::Occur o) {
    switch (o) {
        case query::Occur::Must: return lumidex::Occur::Must;
        case query::Occur::MustNot: return lumidex::Occur::MustNot;
        case query::Occur::Should: break;
    }
    return lumidex::Occur::Should;
}

lumidex::BoxedQuery qb_bool(std::vector<Clause> clauses) {
    return std::make_unique<lumidex::BooleanQuery>(std::move(clauses));
}

// The schema must hold the field: the lookup result is unwrapped without a check.
lumidex::Field qb_field(const lumidex::Schema& schema, std::string_view name) {
    return std::move(schema.get_field(name)).value();
}

// The path is written from the root with a leading slash, such as "/folder/12", and has to parse
// as a facet, since the result is unwrapped unchecked.
lumidex::Term qb_facet_term(lumidex::Field facets, const std::string& path) {
    return lumidex::Term::from_facet(facets, std::move(lumidex::Facet::from_text(path)).value());
}

std::vector<Clause> qb_term_clauses(std::vector<TermPair> pairs) {
    std::vector<Clause> clauses;
    for (auto& [occur, term] : pairs) {
        clauses.emplace_back(occur, std::make_unique<lumidex::TermQuery>(std::move(term), lumidex::IndexRecordOption::Basic));
    }
    return clauses;
}

// No terms give no query, rather than an empty one that would match nothing once it is required.
std::optional<lumidex::BoxedQuery> qb_terms_query(std::vector<TermPair> pairs) {
    if (pairs.empty()) return std::nullopt;
    return qb_bool(qb_term_clauses(std::move(pairs)));
}

void qb_add_terms_clause(std::vector<Clause>& clauses, std::vector<TermPair> pairs) {
    if (auto q = qb_terms_query(std::move(pairs))) clauses.emplace_back(lumidex::Occur::Must, std::move(*q));
}

// Term pairs or clauses, each led by its occurrence.
template <class Pair>
bool qb_all_excluded(const std::vector<Pair>& pairs) {
    // True for an empty list as well, so callers test for emptiness first.
    return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.first == lumidex::Occur::MustNot; });
}

// A group of excluded values alone keeps every other document, as the tag
// group does through its root facet: "not PNG" lists all but the PNG files
// (without it, excluding clauses alone would match nothing). An empty group
// stays empty: filters that were all dropped match nothing.
void qb_keep_the_others(std::vector<Clause>& group) {
    if (!group.empty() && qb_all_excluded(group)) group.emplace_back(lumidex::Occur::Should, std::make_unique<lumidex::AllQuery>());
}

void qb_add_facet_group(std::vector<Clause>& clauses, std::vector<TermPair> pairs) {
    // A kind that was not filtered on must not narrow the search.
    if (pairs.empty()) return;
    std::vector<Clause> group = qb_term_clauses(std::move(pairs));
    qb_keep_the_others(group);
    clauses.emplace_back(lumidex::Occur::Must, qb_bool(std::move(group)));
}

void qb_facet_terms(std::vector<TermPair>& pairs, lumidex::Field facets, const char* kind,
                    const std::vector<query::Filter>& filters) {
    for (const auto& f : filters) {
        pairs.emplace_back(qb_occur(f.occur), qb_facet_term(facets, std::string("/") + kind + "/" + f.text));
    }
}

// An empty text passes too: an empty name filter goes to the fuzzy query, which scores no name for
// it.
bool qb_letters_only(std::string_view text) {
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// Stars at the ends add nothing, as the patterns built later open and close with ".*": "*.psd"
// becomes ".psd". A "?" stays, because it demands a character. The result is a view into the
// argument and lives no longer than that text.
std::string_view qb_trim(std::string_view s) {
    while (!s.empty() && (s.front() == '*' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '*' || s.back() == ' ')) s.remove_suffix(1);
    return s;
}

// The kind of filter that build_query skips for this facet root, so documents failing only those
// filters still match: "/folder/12" gives Folder. No root skips nothing.
std::optional<FilterType> qb_left_out(std::optional<std::string_view> root) {
    if (!root) return std::nullopt;
    std::string_view r = *root;
    // The second piece of the root cut at "/": the first segment after the leading "/".
    const auto first = r.find('/');
    std::string_view kind;
    if (first != std::string_view::npos) {
        kind = r.substr(first + 1);
        kind = kind.substr(0, kind.find('/'));
    }
    if (kind == "filename") return FilterType::Filename;
    if (kind == "tag") return FilterType::Tag;
    if (kind == "color") return FilterType::Color;
    if (kind == "file_type") return FilterType::FileType;
    if (kind == "shape") return FilterType::Shape;
    if (kind == "folder") return FilterType::Folder;
    if (kind == "rating") return FilterType::Rating;
    // Reached by any other kind and by a root without a slash, whose kind stays empty: the keyword
    // filters are then the ones skipped.
    return FilterType::Keyword;
}

}  // namespace

// Only ".", "+", "{" and "}" are escaped, so other pattern syntax keeps its meaning: "(a|b)?.png"
// becomes "(a|b).\.png". is_plain_literal refuses exactly the wildcards and the syntax characters
// let through here; a change to one list needs the same change in the other. Bytes outside ASCII
// pass as they are, which keeps UTF-8 characters whole.
std::string translate_wildcards(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '?': out += '.'; break;
            case '*': out += ".*"; break;
            case '.': case '+': case '{': case '}':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

namespace {
// The text as typed, its wildcards the only syntax: every other character a
// pattern reads is escaped, so "photo (1).png" and "a[b" mean themselves.
std::string qb_literal_wildcards(std::string_view text) {
    std::string out;
    // Each character gives at most two, so this is enough for the whole result.
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
            case '?': out += '.'; break;
            case '*': out += ".*"; break;
            case '\\': case '^': case '$': case '.': case '|': case '+': case '(': case ')': case '[': case ']':
            case '{': case '}':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

// A name filter whose text holds pattern syntax finds the names its pattern
// finds and also the names that hold the text as typed (someone typing the
// exact name "photo (1).png"); a pattern that does not compile is matched as
// that text alone.
std::optional<lumidex::RegexQuery> qb_name_pattern(std::string_view trimmed, lumidex::Field name) {
    const std::string as_typed = qb_literal_wildcards(trimmed);
    std::string as_pattern = translate_wildcards(trimmed);
    // A lone backslash at the end would escape what follows it and still
    // compile: such a pattern does not stand alone, so the text is taken as typed.
    const std::size_t last = as_pattern.find_last_not_of('\\');
    // Counts the backslashes at the end. "a\" has one, an odd count, and is replaced by the
    // escaped text; "a\\" has two, which form one escaped backslash, and stays a pattern. A text
    // of backslashes alone has no other character, so the count starts at zero.
    if ((as_pattern.size() - (last == std::string::npos ? 0 : last + 1)) % 2 == 1) as_pattern = as_typed;
    // Compiled by itself before it is joined with the typed text: "a)(b" is broken alone, but
    // inside "(?:" and ")" its brackets would pair up with those of the group and mean something
    // else.
    auto re = lumidex::RegexQuery::from_pattern("(?i).*" + as_pattern + ".*", name);
    // Equal forms, as for "a?b.c", hold no syntax besides the wildcards, and the first pattern
    // already covers them.
    if (re.ok() && as_pattern != as_typed) {
        // The pattern compiled alone, so it is whole inside the group.
        re = lumidex::RegexQuery::from_pattern("(?i).*(?:" + as_pattern + "|" + as_typed + ").*", name);
    }
    // Reached when the pattern alone or the joined one fails: "a[b" ends up as "a\[b". If this
    // fails too, the caller drops the filter.
    if (!re.ok()) re = lumidex::RegexQuery::from_pattern("(?i).*" + as_typed + ".*", name);
    if (!re.ok()) return std::nullopt;
    return std::move(re).value();
}
}  // namespace

lumidex::BoxedQuery build_query(const lumidex::Schema& schema, const query::Query& q,
                                std::optional<std::string_view> facet_root) {
    const lumidex::Field type = qb_field(schema, "type"), trash = qb_field(schema, "trash"),
                         name = qb_field(schema, "name"), text = qb_field(schema, "text"),
                         color = qb_field(schema, "color"), facets = qb_field(schema, "facets");
    std::vector<Clause> main;

    using Kind = query::Collection::Kind;
    switch (q.collection.kind) {
        case Kind::Uncategorized:
            qb_add_terms_clause(main, {{lumidex::Occur::Must, qb_facet_term(facets, "/folder/__uncategorized__")}});
            break;
        case Kind::Untagged:
            qb_add_terms_clause(main, {{lumidex::Occur::Must, qb_facet_term(facets, "/tag/__untagged__")}});
            break;
        case Kind::Folder:
            qb_add_terms_clause(main, {{lumidex::Occur::Must,
                                        qb_facet_term(facets, "/folder/" + std::to_string(q.collection.folder_id))}});
            break;
        case Kind::All: break;
    }
    // In the type field 0 marks a folder and 1 a file; any other entry type adds no clause.
    if (q.entry_type == query::EntryType::Folder) {
        qb_add_terms_clause(main, {{lumidex::Occur::Must, lumidex::Term::from_field_i64(type, 0)}});
    } else if (q.entry_type == query::EntryType::File) {
        qb_add_terms_clause(main, {{lumidex::Occur::Must, lumidex::Term::from_field_i64(type, 1)}});
    }
    // Only these two collections ask for entries outside the trash; the folder collections get no
    // such clause.
    if (q.collection.kind == Kind::All || q.collection.kind == Kind::Untagged) {
        qb_add_terms_clause(main, {{lumidex::Occur::Must, lumidex::Term::from_field_i64(trash, 0)}});
    }

    const std::optional<FilterType> left_out = qb_left_out(facet_root);
    std::vector<Clause> names;
    std::vector<TermPair> keywords, tags, file_types, shapes, folders, ratings;
    bool text_filter = false;
    const CjkCharTokenizer cjk;
    for (const auto& [kind, filters] : q.filters.map()) {
        // Skipped before text_filter is set, so a name or keyword filter left out for the facet
        // root cannot turn the search into one that matches nothing.
        if (left_out && kind == *left_out) continue;
        switch (kind) {
            case FilterType::Filename:
                for (const auto& f : filters) {
                    // Set before the filter can be dropped below: a lone "**" trims to nothing,
                    // and the search must then find nothing instead of listing everything.
                    text_filter = true;
                    lumidex::BoxedQuery inner;
                    if (qb_letters_only(f.text)) {
                        inner = std::make_unique<SubseqFuzzyQuery>(f.text, name);
                    } else {
                        const std::string_view trimmed = qb_trim(f.text);
                        if (trimmed.empty()) continue;
                        // LiteralMatcher hands the terms it cannot judge to this pattern, so it
                        // must have the form the matcher expects: ".psd" gives "(?i).*\.psd.*".
                        const std::string pattern = "(?i).*" + translate_wildcards(trimmed) + ".*";
                        if (is_plain_literal(trimmed)) {
                            auto re = lumidex::RegexAutomaton::compile(pattern);
                            if (!re.ok()) continue;
                            inner = std::make_unique<LiteralNameQuery>(std::string(trimmed), std::move(re).value(), name);
                        } else {
                            auto re = qb_name_pattern(trimmed, name);
                            if (!re) continue;
                            inner = std::make_unique<lumidex::RegexQuery>(std::move(*re));
                        }
                    }
                    names.emplace_back(qb_occur(f.occur), std::make_unique<lumidex::BoostQuery>(std::move(inner), 1.0f));
                }
                break;
            case FilterType::Keyword:
                for (const auto& f : filters) {
                    auto stream = cjk.token_stream(f.text);
                    // Every token becomes a clause with the occurrence of its filter: a required
                    // filter needs all its tokens, an excluded one rejects a document that holds
                    // any of them.
                    while (stream->advance()) {
                        keywords.emplace_back(qb_occur(f.occur), lumidex::Term::from_field_text(text, stream->token().text));
                    }
                    text_filter = true;
                }
                break;
            case FilterType::Tag: qb_facet_terms(tags, facets, "tag", filters); break;
            case FilterType::FileType: qb_facet_terms(file_types, facets, "file_type", filters); break;
            case FilterType::Shape: qb_facet_terms(shapes, facets, "shape", filters); break;
            case FilterType::Folder: qb_facet_terms(folders, facets, "folder", filters); break;
            case FilterType::Rating: qb_facet_terms(ratings, facets, "rating", filters); break;
            case FilterType::Color: {
                // Without this an empty filter list would add an empty required group and match
                // nothing.
                if (filters.empty()) break;
                std::vector<Clause> colors;
                for (const auto& f : filters) {
                    const auto rgb = util::color::parse_hex(f.text);
                    // A text that is no hex colour is dropped alone; the other colours still
                    // count.
                    if (!rgb.ok()) continue;
                    colors.emplace_back(qb_occur(f.occur), std::make_unique<ColorPaletteQuery>(
                                                               Rgb{rgb->r, rgb->g, rgb->b}, color, kStoredColorField));
                }
                // Kept even when empty: a list of bad colours matches nothing.
                qb_keep_the_others(colors);
                main.emplace_back(lumidex::Occur::Must, qb_bool(std::move(colors)));
                break;
            }
        }
    }

    // Every document has a tag facet, so the group keeps those without the excluded tags.
    if (!tags.empty() && qb_all_excluded(tags)) tags.emplace_back(lumidex::Occur::Should, qb_facet_term(facets, "/tag"));

    // Names and keywords are separate required groups: with both given, a document has to satisfy
    // each of them.
    std::vector<Clause> text_parts;
    if (!names.empty()) {
        qb_keep_the_others(names);
        text_parts.emplace_back(lumidex::Occur::Must, qb_bool(std::move(names)));
    }
    if (!keywords.empty()) {
        std::vector<Clause> words = qb_term_clauses(std::move(keywords));
        qb_keep_the_others(words);
        text_parts.emplace_back(lumidex::Occur::Must, qb_bool(std::move(words)));
    }
    if (!text_parts.empty()) {
        main.emplace_back(lumidex::Occur::Must, qb_bool(std::move(text_parts)));
    } else if (text_filter) {
        main.emplace_back(lumidex::Occur::Must, std::make_unique<lumidex::EmptyQuery>());
    }
    qb_add_facet_group(main, std::move(folders));
    // The tags already carry their root facet where they need it, so they skip the group helper
    // the other facets use.
    qb_add_terms_clause(main, std::move(tags));
    qb_add_facet_group(main, std::move(shapes));
    qb_add_facet_group(main, std::move(file_types));
    qb_add_facet_group(main, std::move(ratings));
    // Never empty: All brings the trash clause, and the other collections bring their facet. A
    // search without filters therefore lists its whole collection.
    return qb_bool(std::move(main));
}

}  // namespace vellora::core::search
