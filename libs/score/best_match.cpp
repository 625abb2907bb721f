/*
 * Finds the highest-scoring way to match a pattern's characters, in order, within a term. Both
 * texts become code points and are compared in lower case, while the written forms are kept for
 * the case bonus. The target is reduced to the occurrences of characters the pattern holds; a
 * memoised depth-first search then scores states made of pattern position, occurrence and adjacent
 * run. A solved state links to the best state after it, and following that chain gives the matched
 * indexes.
 */
#include "libs/score/best_match.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <unordered_map>

#include "base/utf8.h"

namespace vellora::score {

namespace {

// Distance is charged per skipped character, the others reward a match: one word start at 72 pays
// for 18 skipped characters at 4.
constexpr std::int64_t kBestConsecutive = 8;
constexpr std::int64_t kBestWordStart = 72;
constexpr std::int64_t kBestSameCase = 8;
constexpr std::int64_t kBestDistance = 4;

std::u32string best_decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Decoded d = utf8::decode(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

// The full lower case of a whole text (one character may become two).
std::u32string best_lower(const std::u32string& s) {
    // ICU works on UTF-16, so characters from U+10000 up are split into surrogate pairs here and
    // joined again below. The text is lowered as a whole because some rules look at neighbours,
    // such as a capital sigma at the end of a word.
    std::u16string u16;
    for (char32_t c : s) {
        if (c >= 0x10000) {
            u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            u16.push_back(static_cast<char16_t>(c));
        }
    }
    std::u16string low(u16.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                                   reinterpret_cast<const UChar*>(u16.data()), static_cast<int32_t>(u16.size()), "",
                                   &status);
    // On failure, a buffer too small included, the text comes back unlowered and is then compared
    // as written.
    if (U_FAILURE(status)) return s;
    std::u32string out;
    for (int32_t i = 0; i < n; ++i) {
        const char16_t c = low[static_cast<std::size_t>(i)];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
            const char16_t d = low[static_cast<std::size_t>(i + 1)];
            out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(d) - 0xDC00));
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool best_upper(char32_t c) {
    if (c < 128) return c >= U'A' && c <= U'Z';
    return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

// Whatever is not a letter or number here acts as a separator in the word-start scan, so `_` and
// `-` end a word.
bool best_alnum(char32_t c) {
    if (c < 128) return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// One usable character of the target. `index` is its code point position in the text, whereas an
// occurrence id is a position in `occ`.
struct Occurrence {
    std::size_t index = 0;
    char32_t written = 0;
    bool word_start = false;
};

// best(k, o, r) for one key, once it is known. `next` links to the key of
// the rest of the match (none at the pattern's end).
struct Solved {
    bool matched = false;
    std::int64_t score = 0;
    // Not a plain run length: for `abc` against itself it is 2, 4 and 5 from the last match back
    // to the first. A gap before the next match sets it to 0.
    std::uint64_t consecutive = 0;
    std::uint64_t next = UINT64_MAX;
};

// One suspended call of the search. The cursor and the best candidate so far are kept here while a
// child is solved above it on the stack.
struct Frame {
    std::size_t k;     // pattern characters matched with o
    std::size_t o;     // occurrence id
    std::uint64_t r;   // adjacent matches that led to o
    std::size_t cursor = 0;
    bool have = false;
    std::uint64_t best_key = 0;
    std::int64_t best_score = 0;
};

}  // namespace

std::optional<BestMatch> fuzzy_best_match(std::string_view query_text, std::string_view target_text) {
    const std::u32string q = best_decode(query_text);
    const std::u32string t = best_decode(target_text);
    if (q.empty() || t.empty()) return std::nullopt;
    const std::u32string ql = best_lower(q);
    // Lowering can change the length, and `q` and `ql` are read at the same index, so only the
    // shared length is used.
    const std::size_t qn = std::min(q.size(), ql.size());
    if (qn == 0) return std::nullopt;

    // Occurrences of the target's characters, by lower-case form, for the
    // lower-case forms the pattern holds.
    std::unordered_map<char32_t, std::vector<std::size_t>> by_char;
    // Lists exist up front for the whole pattern, so later lookups with operator[] find an entry
    // instead of inserting one.
    for (std::size_t k = 0; k < qn; ++k) by_char.try_emplace(ql[k]);
    std::vector<Occurrence> occ;
    {
        const std::u32string tl = best_lower(t);
        const std::size_t tn = std::min(t.size(), tl.size());
        bool prev_sep = true, prev_upper = false, prev_ws = false;
        for (std::size_t i = 0; i < tn; ++i) {
            const char32_t c = t[i];
            bool ws = false;
            if (!best_alnum(c)) {
                prev_sep = true;
                prev_upper = false;
                prev_ws = false;
            } else {
                const bool up = best_upper(c);
                // A word starts after a separator or where case changes, unless the character
                // before was itself a start: in `fooBar` the marks fall on `f` and `B`, and the
                // `B` mark holds back `a`.
                ws = prev_sep || (!prev_ws && prev_upper != up);
                prev_sep = false;
                prev_upper = up;
                prev_ws = ws;
            }
            // Characters outside the pattern are not stored, but they have updated the flags
            // above, since a word start depends on its neighbour. Ids are given in text order, so
            // a list ascends by index.
            if (auto it = by_char.find(tl[i]); it != by_char.end()) {
                it->second.push_back(occ.size());
                occ.push_back(Occurrence{i, c, ws});
            }
        }
    }

    // Keys pack (k, occurrence, run); r never exceeds k.
    const std::uint64_t n_occ = occ.size() + 1;
    const std::uint64_t n_run = qn + 1;
    // Dividing a key by n_run drops r, and the remainder by n_occ gives the occurrence back. This
    // holds only while o < n_occ and r < n_run.
    auto key_of = [&](std::size_t k, std::size_t o, std::uint64_t r) {
        return (static_cast<std::uint64_t>(k) * n_occ + o) * n_run + r;
    };
    std::unordered_map<std::uint64_t, Solved> memo;
    // Room grows with use past a small start: a long pattern must not reserve its square.
    memo.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(qn) * qn, static_cast<std::uint64_t>(qn) * t.size(), 4096})));

    auto own_of = [&](const Frame& f) {
        const Occurrence& o = occ[f.o];
        // Case is compared with the query as typed. A letter inside a word, reached by one
        // adjacent step and with its case right, earns 8 + 0 + 8 = 16.
        return static_cast<std::int64_t>(f.r) * kBestConsecutive + (o.word_start ? kBestWordStart : 0) +
               (o.written == q[f.k - 1] ? kBestSameCase : 0);
    };

    // Iterative depth-first evaluation of best(k, o, r) with an explicit stack.
    auto solve = [&](std::size_t k0, std::size_t o0) {
        std::vector<Frame> stack;
        stack.push_back(Frame{k0, o0, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const std::uint64_t key = key_of(f.k, f.o, f.r);
            if (memo.count(key)) {
                stack.pop_back();
                continue;
            }
            if (f.k == qn) {
                memo[key] = Solved{true, own_of(f), f.r, UINT64_MAX};
                stack.pop_back();
                continue;
            }
            const std::vector<std::size_t>& next = by_char[ql[f.k]];
            bool pushed = false;
            while (f.cursor < next.size()) {
                const std::size_t p = next[f.cursor];
                if (occ[p].index <= occ[f.o].index) {
                    ++f.cursor;
                    continue;
                }
                const std::uint64_t r2 = occ[p].index == occ[f.o].index + 1 ? f.r + 1 : 0;
                const std::uint64_t child = key_of(f.k + 1, p, r2);
                auto it = memo.find(child);
                // The cursor stays on this occurrence while the child is solved; the frame then
                // resumes here and finds the result in the memo.
                if (it == memo.end()) {
                    Frame c{f.k + 1, p, r2};
                    stack.push_back(c);  // f is not used past this point
                    pushed = true;
                    break;
                }
                // With >=, the later occurrence wins a tie.
                if (it->second.matched && (!f.have || it->second.score >= f.best_score)) {
                    f.have = true;
                    f.best_score = it->second.score;
                    f.best_key = child;
                }
                ++f.cursor;
            }
            if (pushed) continue;
            Solved s;
            if (f.have) {
                const Solved& rest = memo[f.best_key];
                const std::size_t first = occ[static_cast<std::size_t>((f.best_key / n_run) % n_occ)].index;
                const std::size_t at = occ[f.o].index;
                s.matched = true;
                s.score = rest.score + own_of(f);
                s.consecutive = f.r + rest.consecutive;
                s.next = f.best_key;
                // For `ab` against `ab`, `b` brings 16 and `a` 80; the run value is 0 + 1 + 1 = 2,
                // which adds 16 for a total of 112. Against `a_b` both letters are word starts
                // worth 80 and one skipped character costs 4, which makes 156.
                if (first == at + 1) {
                    ++s.consecutive;
                    s.score += static_cast<std::int64_t>(s.consecutive) * kBestConsecutive;
                } else {
                    s.consecutive = 0;
                    s.score -= kBestDistance * static_cast<std::int64_t>(first - at - 1);
                }
            }
            // States without a match are stored as well, so a dead end is not searched again.
            memo[key] = s;
            stack.pop_back();
        }
        return key_of(k0, o0, 0);
    };

    bool found = false;
    std::uint64_t best_key = 0;
    std::int64_t best_score = 0;
    for (std::size_t o : by_char[ql[0]]) {
        const std::uint64_t key = solve(1, o);
        const Solved& s = memo[key];
        // Scores can fall below zero over long gaps, so `found` marks the first candidate rather
        // than a starting score. Equal scores go to the later start.
        if (s.matched && (!found || s.score >= best_score)) {
            found = true;
            best_score = s.score;
            best_key = key;
        }
    }
    if (!found) return std::nullopt;
    BestMatch out;
    out.score = memo[best_key].score;
    out.consecutive = memo[best_key].consecutive;
    // A linked state lies further along in the target, so the indexes come out ascending.
    for (std::uint64_t key = best_key; key != UINT64_MAX; key = memo[key].next) {
        out.matched.push_back(occ[static_cast<std::size_t>((key / n_run) % n_occ)].index);
    }
    return out;
}

}  // namespace vellora::score
