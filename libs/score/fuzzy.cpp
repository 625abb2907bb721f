/*
 * Looks for a pattern's characters in order in a text and scores their possible placements by
 * dynamic programming. A first pass builds one row of cells per pattern character and gives up at
 * the first empty row. A second pass goes through the rows in order, because a cell's total builds
 * on finished totals in the row above and on its left neighbour. The best cell of the last row
 * gives the score, and the links followed back from it give the positions. The UTF-8 overload
 * decodes both strings and hands them to the code point one.
 */
#include "libs/score/fuzzy.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace vellora::score {

namespace {

constexpr std::int64_t kExactUpper = 10;
constexpr std::int64_t kMismatch = -1;
constexpr std::int64_t kWordStart = 8;
constexpr std::int64_t kLeadingPerChar = -6;
constexpr std::int64_t kLeadingFloor = -18;
constexpr std::int64_t kAdjacent = 10;
constexpr std::int64_t kSkipped = -2;

// One place where one pattern character can stand: own is the score of that character alone, best
// the total of the pattern up to here, link the index of the chosen cell in the row above. Cells
// are appended in rising pos order, which the break in the second pass relies on.
struct FuzzyCell {
    std::size_t pos = 0;
    std::int64_t own = 0;
    std::int64_t best = 0;
    std::size_t gap = 1;
    std::size_t link = 0;
};

char32_t fuzzy_fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }
bool fuzzy_upper(char32_t c) {
    if (c <= 127) return c >= U'A' && c <= U'Z';
    return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}
bool fuzzy_lower(char32_t c) {
    if (c <= 127) return c >= U'a' && c <= U'z';
    return u_isULowercase(static_cast<UChar32>(c)) != 0;
}
bool fuzzy_separator(char32_t c) { return c == U' ' || c == U'-' || c == U'/' || c == U'\\' || c == U'_'; }

}  // namespace

std::optional<FuzzyMatch> fuzzy_match(const char32_t* text, std::size_t text_len, const char32_t* pattern,
                                      std::size_t pattern_len) {
    if (pattern_len == 0) return FuzzyMatch{};
    std::vector<std::vector<FuzzyCell>> rows(pattern_len);
    for (std::size_t k = 0; k < pattern_len; ++k) {
        const char32_t p = pattern[k];
        const bool after_any = k == 0;
        const std::size_t after = k == 0 ? 0 : rows[k - 1].front().pos;
        for (std::size_t i = 0; i < text_len; ++i) {
            // A place at or before the earliest one of the previous character could never follow
            // it.
            if (!after_any && i <= after) continue;
            if (fuzzy_fold(text[i]) != fuzzy_fold(p)) continue;
            FuzzyCell cell;
            cell.pos = i;
            cell.own = (fuzzy_upper(p) && fuzzy_upper(text[i]) && p == text[i]) ? kExactUpper : kMismatch;
            if (i > 0 && fuzzy_separator(text[i - 1])) {
                cell.own += kWordStart;
            } else if (i > 0 && fuzzy_lower(text[i - 1]) && fuzzy_upper(text[i])) {
                cell.own += kWordStart;
            } else if (i == 0 && fuzzy_upper(text[0])) {
                cell.own += kWordStart;
            }
            // Text before the first match costs 6 per character down to -18: the "a" in "xxxa"
            // gets -1 - 18 = -19, and more leading text costs nothing extra.
            if (k == 0) cell.own += std::max(kLeadingPerChar * static_cast<std::int64_t>(i), kLeadingFloor);
            cell.best = cell.own;
            rows[k].push_back(cell);
        }
        // Also keeps front() valid when the next row reads it.
        if (rows[k].empty()) return std::nullopt;
    }

    for (std::size_t k = 1; k < pattern_len; ++k) {
        const auto& above = rows[k - 1];
        auto& row = rows[k];
        for (std::size_t j = 0; j < row.size(); ++j) {
            const FuzzyCell prev = j == 0 ? FuzzyCell{} : row[j - 1];
            FuzzyCell& next = row[j];
            // The left neighbour's total moved to this later place. For "ab" in "abb" the first b
            // has best 8; the second gets 8 + 1 - 1 - 2 = 6, then loses the adjacency bonus of 10
            // and ends at -4.
            std::int64_t before = prev.best - prev.own + next.own -
                                  2 * (static_cast<std::int64_t>(next.pos) - static_cast<std::int64_t>(prev.pos));
            if (prev.gap == 0) before -= 10;
            std::optional<std::size_t> link;
            std::int64_t total = 0;
            std::size_t gap = 0;
            for (std::size_t m = 0; m < above.size(); ++m) {
                const auto& c = above[m];
                if (c.pos < prev.pos) continue;
                if (c.pos >= next.pos) break;
                const std::size_t skipped = next.pos - c.pos - 1;
                const std::int64_t t =
                    c.best + next.own + (skipped == 0 ? kAdjacent : kSkipped * static_cast<std::int64_t>(skipped));
                if (!link || t >= total) {
                    link = m;
                    total = t;
                    gap = skipped;
                }
            }
            if (!link) {
                link = prev.link;
                total = before;
                gap = prev.gap;
            }
            if (j > 0 && total < before) {
                next.best = before;
                next.link = prev.link;
            } else {
                next.best = total;
                next.link = *link;
            }
            next.gap = gap;
        }
    }

    const auto& last = rows.back();
    std::size_t at = 0;
    for (std::size_t j = 1; j < last.size(); ++j) {
        // On equal totals the later place wins: "a" in "xxxaxa" scores -19 at 3 and at 5, and 5 is
        // reported.
        if (last[j].best >= last[at].best) at = j;
    }
    FuzzyMatch result;
    result.score = last[at].best;
    result.positions.resize(pattern_len);
    for (std::size_t k = pattern_len; k-- > 0;) {
        const auto& cell = rows[k][at];
        result.positions[k] = cell.pos;
        at = cell.link;
    }
    return result;
}

std::optional<FuzzyMatch> fuzzy_match(std::string_view text, std::string_view pattern) {
    auto decode_all = [](std::string_view s) {
        std::u32string out;
        for (std::size_t i = 0; i < s.size();) {
            auto d = utf8::decode(s, i);
            out.push_back(d.cp);
            i += d.len;
        }
        return out;
    };
    const auto t = decode_all(text);
    const auto p = decode_all(pattern);
    return fuzzy_match(t.data(), t.size(), p.data(), p.size());
}

}  // namespace vellora::score
