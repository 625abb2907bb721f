#include "vellora_core/util/name_order.h"

#include <bit>
#include <cstring>

#include "base/utf8.h"
#include "vellora_core/util/name.h"
#include "vellora_core/util/translit.h"

namespace vellora::core::util::sort {

char32_t fold_char(char32_t c) {
    if (c < 128) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    auto t = translit::of_char(c);
    if (!t || t->empty()) return c;
    // A transliteration starts with printable ASCII: the key lands in 128..252.
    return static_cast<char32_t>(static_cast<unsigned char>((*t)[0])) + 126;
}

std::strong_ordering cmp_chars_folded(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        auto da = utf8::decode(a, i);
        auto db = utf8::decode(b, j);
        char32_t ka = fold_char(da.cp), kb = fold_char(db.cp);
        if (ka != kb) return ka <=> kb;
        i += da.len;
        j += db.len;
    }
    // A text whose keys run out first comes first; only texts whose keys
    // all agree are told apart by their byte length. Deciding by byte length
    // whenever one side runs out would not be transitive.
    bool a_done = i >= a.size(), b_done = j >= b.size();
    if (a_done != b_done) return a_done ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
}

std::strong_ordering cmp_names_natural(std::string_view a, std::string_view b, bool reverse) {
    auto ka = name::name_key(a);
    auto kb = name::name_key(b);
    auto r = cmp_chars_folded(ka.stem, kb.stem);
    if (r == 0) r = ka.number <=> kb.number;
    if (r == 0) r = cmp_chars_folded(ka.rest, kb.rest);
    if (reverse) return 0 <=> r;
    return r;
}

namespace {

void name_order_put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The folded keys, each as three bytes above zero, then three zero bytes (so a
// run of keys sorts before any longer run it starts), then the byte length.
void name_order_folded(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // An ASCII byte is its own character, folded as `fold_char` folds it;
        // most names are ASCII, and a listing keys every one of them.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            const unsigned folded = b >= 'A' && b <= 'Z' ? b + 32u : b;
            out.push_back('\0');
            out.push_back('\0');
            out.push_back(static_cast<char>(folded + 1));
            ++i;
            continue;
        }
        const auto d = utf8::decode(s, i);
        name_order_put(out, static_cast<std::uint64_t>(fold_char(d.cp)) + 1, 3);
        i += d.len;
    }
    name_order_put(out, 0, 3);
    name_order_put(out, s.size(), 8);
}

}  // namespace

std::string natural_key(std::string_view name) {
    const auto k = name::name_key(name);
    std::string out;
    out.reserve(3 * (k.stem.size() + k.rest.size()) + 30);
    name_order_folded(out, k.stem);
    name_order_put(out, k.number, 8);
    name_order_folded(out, k.rest);
    return out;
}

KeyHead natural_key_head(std::string_view key) {
    // The key is: folded keys of three bytes each, three zeros, an 8-byte
    // length, an 8-byte number, folded keys, three zeros, an 8-byte length.
    // The shorter form writes a folded key below 255 as one byte, any other as
    // 255 and its three bytes, the three zeros as one, and each 8-byte field
    // as its count of significant bytes and those bytes: each part is told
    // from the next and keeps its order, so the shorter keys order alike.
    unsigned char out[16] = {};
    std::size_t n = 0, i = 0;
    auto emit = [&](unsigned v) {
        if (n < sizeof out) out[n++] = static_cast<unsigned char>(v);
    };
    auto byte = [&](std::size_t at) { return at < key.size() ? static_cast<unsigned char>(key[at]) : 0u; };
    auto folded = [&] {
        while (n < sizeof out && i < key.size()) {
            const unsigned g = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
            i += 3;
            if (g == 0) return emit(0);
            if (g < 255) {
                emit(g);
            } else {
                emit(255), emit(g >> 16), emit(g >> 8 & 0xff), emit(g & 0xff);
            }
        }
    };
    auto field = [&] {
        std::uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v = v << 8 | byte(i++);
        int bytes = 0;
        while (bytes < 8 && v >> (8 * bytes) != 0) ++bytes;
        emit(static_cast<unsigned>(bytes));
        for (int b = bytes - 1; b >= 0; --b) emit(static_cast<unsigned>(v >> (8 * b) & 0xff));
    };
    folded();
    field();
    field();
    folded();
    field();
    KeyHead h;
    for (std::size_t b = 0; b < 8; ++b) h.high = h.high << 8 | out[b];
    for (std::size_t b = 8; b < 16; ++b) h.low = h.low << 8 | out[b];
    return h;
}

KeyHead natural_name_head(std::string_view name, bool* whole) {
    if (whole) *whole = false;
    // A listing takes the head of every name it reads: the ASCII ones (most)
    // are keyed in a few passes over their bytes, a word at a time where it can.
    const char* const p = name.data();
    const std::size_t size = name.size();
    {
        std::size_t i = 0;
        std::uint64_t high_bits = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            high_bits |= w;
        }
        for (; i < size; ++i) high_bits |= static_cast<unsigned char>(p[i]);
        if (high_bits & 0x8080808080808080u) return natural_key_head(natural_key(name));
    }
    // As `name::name_key` splits it: the first dot starts the rest, and the
    // digits right before it end the stem as a number (0 past 64 bits).
    const void* found = size == 0 ? nullptr : std::memchr(p, '.', size);
    const std::size_t dot = found ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : size;
    std::size_t run = dot;
    while (run > 0 && p[run - 1] >= '0' && p[run - 1] <= '9') --run;
    std::uint64_t number = 0;
    if (dot - run <= 19) {
        for (std::size_t i = run; i < dot; ++i) number = number * 10 + static_cast<std::uint64_t>(p[i] - '0');
    } else {
        for (std::size_t i = run; i < dot; ++i) {
            const auto d = static_cast<std::uint64_t>(p[i] - '0');
            if (number > (UINT64_MAX - d) / 10) {
                number = 0;
                break;
            }
            number = number * 10 + d;
        }
    }
    // Each ASCII character's folded key is below 255, so it takes its one byte.
    unsigned char out[16] = {};
    std::size_t n = 0;
    std::size_t total = 0;  // the shorter form's length, past 16 where cut
    auto emit = [&](unsigned v) {
        ++total;
        if (n < sizeof out) out[n++] = static_cast<unsigned char>(v);
    };
    auto folded = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && n < sizeof out; ++i) {
            const auto b = static_cast<unsigned char>(p[i]);
            emit((b >= 'A' && b <= 'Z' ? b + 32u : b) + 1);
        }
        emit(0);
    };
    auto field = [&](std::uint64_t v) {
        const int bytes = v == 0 ? 0 : (71 - std::countl_zero(v)) / 8;
        emit(static_cast<unsigned>(bytes));
        for (int b = bytes - 1; b >= 0; --b) emit(static_cast<unsigned>(v >> (8 * b) & 0xff));
    };
    folded(0, run);
    field(run);
    field(number);
    folded(dot, size);
    field(size - dot);
    // The shorter form tells where each of its parts ends, so no other form
    // starts with all of this one.
    if (whole) *whole = total <= sizeof out;
    KeyHead h;
    for (std::size_t b = 0; b < 8; ++b) h.high = h.high << 8 | out[b];
    for (std::size_t b = 8; b < 16; ++b) h.low = h.low << 8 | out[b];
    return h;
}

}  // namespace vellora::core::util::sort
