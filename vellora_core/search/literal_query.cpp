#include "vellora_core/search/literal_query.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/debug_text.h"
#include "base/utf8.h"

namespace vellora::core::search {

namespace {

// Under the pattern's case folding two characters outside ASCII match an
// ASCII letter: the Kelvin sign U+212A matches 'k' and the long s U+017F 's'.
constexpr unsigned char kKelvin[] = {0xE2, 0x84, 0xAA};
constexpr unsigned char kLongS[] = {0xC5, 0xBF};

// ASCII capitals lowered; every other byte as it is.
constexpr auto kLowerAscii = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}();

}  // namespace

bool is_plain_literal(std::string_view text) {
    if (text.empty()) return false;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E) return false;
        switch (c) {
            case '?': case '*': case '\\': case '^': case '$': case '|': case '(': case ')': case '[': case ']':
                return false;
            default: break;
        }
    }
    return true;
}

LiteralMatcher::LiteralMatcher(std::string_view text, std::shared_ptr<const lumidex::RegexAutomaton> pattern)
    : pattern_(std::move(pattern)) {
    lower_.reserve(text.size());
    for (char c : text) lower_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    anchor_ = lower_.find_first_not_of("abcdefghijklmnopqrstuvwxyz");
    folds_from_afar_ = lower_.find_first_of("ks") != std::string::npos;
}

bool LiteralMatcher::matches(lumidex::Bytes key) const {
    const unsigned char* k = key.data();
    const std::size_t n = key.size();
    // Only ASCII bytes can match the text's characters, but for the two
    // characters that fold to 'k' and 's': a key without the text in some
    // case, and without either character's lead byte, matches nowhere. Most
    // keys end here. Folding never lengthens a key: one shorter than the
    // text cannot hold it.
    if (n < lower_.size()) return false;
    if (!ascii_contains(k, n)) {
        if (!folds_from_afar_ || (std::memchr(k, kLongS[0], n) == nullptr && std::memchr(k, kKelvin[0], n) == nullptr)) {
            return false;
        }
        return folded_contains(key);
    }
    // Found: the answer in an ASCII key without a line feed.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t flags = 0;
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        std::uint64_t w;
        std::memcpy(&w, k + at, 8);
        const std::uint64_t x = w ^ (kOnes * '\n');
        flags |= w | ((x - kOnes) & ~x);
    }
    for (; at < n; ++at) flags |= (k[at] == '\n' || k[at] >= 0x80) ? kHigh : 0;
    if ((flags & kHigh) == 0) return true;
    return folded_contains(key);
}

bool LiteralMatcher::ascii_contains(const unsigned char* k, std::size_t n) const {
    const std::size_t m = lower_.size();
    if (n < m) return false;
    const unsigned char* l = reinterpret_cast<const unsigned char*>(lower_.data());
    if (anchor_ != std::string::npos) {
        // A byte that is no letter matches only itself: found by memchr.
        const unsigned char c = l[anchor_];
        const unsigned char* p = k + anchor_;
        const unsigned char* const end = k + (n - m) + anchor_ + 1;
        while (p < end) {
            p = static_cast<const unsigned char*>(std::memchr(p, c, static_cast<std::size_t>(end - p)));
            if (p == nullptr) return false;
            const unsigned char* start = p - anchor_;
            std::size_t j = 0;
            while (j < m && kLowerAscii[start[j]] == l[j]) ++j;
            if (j == m) return true;
            ++p;
        }
        return false;
    }
    const unsigned char first = l[0];
    for (std::size_t at = 0; at + m <= n; ++at) {
        if (kLowerAscii[k[at]] != first) continue;
        std::size_t j = 1;
        while (j < m && kLowerAscii[k[at + j]] == l[j]) ++j;
        if (j == m) return true;
    }
    return false;
}

bool LiteralMatcher::folded_contains(lumidex::Bytes key) const {
    const unsigned char* k = key.data();
    const std::size_t n = key.size();
    // The key folded as the pattern folds it: each character becomes the
    // lower-case ASCII letter it matches, every other byte stays as it is and
    // never equals a byte of the (ASCII) text. Zero bytes pad the copy to
    // whole words; they flag nothing below and fall outside `len`.
    char local[264];
    std::string heap;
    char* folded = local;
    const std::size_t words = (n + 7) / 8;
    if (words * 8 > sizeof local) {
        heap.resize(words * 8);
        folded = heap.data();
    }
    if (n > 0) {
        std::memcpy(folded, k, n);
        std::memset(folded + n, 0, words * 8 - n);
    }
    // Eight bytes at a time: ASCII capitals lowered, any byte outside ASCII
    // and any line feed noted (the top bit of a byte flags each).
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t high = 0, line_feed = 0;
    for (std::size_t at = 0; at < words * 8; at += 8) {
        std::uint64_t w;
        std::memcpy(&w, folded + at, 8);
        const std::uint64_t low7 = w & ~kHigh;
        const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
        const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
        const std::uint64_t upper = from_a & ~past_z & ~w & kHigh;
        const std::uint64_t x = w ^ (kOnes * '\n');
        line_feed |= (x - kOnes) & ~x & kHigh;
        high |= w;
        w |= upper >> 2;
        std::memcpy(folded + at, &w, 8);
    }
    // ".*" stops at a line feed: the pattern decides.
    if (line_feed != 0) return pattern_->matches(key);
    std::size_t len = n;
    if ((high & kHigh) != 0) {
        // ".*" takes only well-formed characters: the pattern decides malformed keys.
        if (!utf8::is_valid(std::string_view(reinterpret_cast<const char*>(k), n))) return pattern_->matches(key);
        len = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (k[j] == kLongS[0] && n - j >= 2 && k[j + 1] == kLongS[1]) {
                folded[len++] = 's';
                j += 1;
            } else if (k[j] == kKelvin[0] && n - j >= 3 && k[j + 1] == kKelvin[1] && k[j + 2] == kKelvin[2]) {
                folded[len++] = 'k';
                j += 2;
            } else {
                folded[len++] = folded[j];
            }
        }
    }
    return std::string_view(folded, len).find(lower_) != std::string_view::npos;
}

LiteralNameQuery::LiteralNameQuery(std::string text, std::shared_ptr<const lumidex::RegexAutomaton> pattern,
                                   lumidex::Field field)
    : text_(std::move(text)), matcher_(std::make_shared<LiteralMatcher>(text_, std::move(pattern))), field_(field) {}

std::unique_ptr<lumidex::SearchQuery> LiteralNameQuery::box_clone() const {
    return std::make_unique<LiteralNameQuery>(*this);
}

std::string LiteralNameQuery::debug() const {
    return "LiteralNameQuery { text: " + debug_quoted(text_) + ", regex: Regex(" +
           debug_quoted(matcher_->pattern().pattern()) + "), field: Field(" + std::to_string(field_) + ") }";
}

lumidex::LumidexResult<lumidex::BoxedWeight> LiteralNameQuery::weight(const lumidex::ScoringMode&) const {
    return lumidex::BoxedWeight(std::make_unique<lumidex::AutomatonWeight>(field_, matcher_));
}

}  // namespace vellora::core::search
