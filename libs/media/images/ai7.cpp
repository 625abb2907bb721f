// The Illustrator preview block: hexadecimal data lines holding 24-bit RGB or
// 8-bit indexed pixels with optional run-length coding.
#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>

#include "base/hex.h"
#include "libs/media/images/adobe.h"

namespace vellora::media::images::adobe {
namespace {

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Matches, anywhere in `line`, `prefix` \s* (\d+) and then each later group
// as \s+ (\d+), or \s+ and one of `words` for a final word group.
struct Matcher {
    std::string_view line;
    // Index of the next unread character. A method that fails to match leaves it where it was.
    std::size_t p = 0;
    void spaces() {
        while (p < line.size() && ws(line[p])) ++p;
    }
    bool spaces1() {
        std::size_t s = p;
        spaces();
        return p > s;
    }
    // Takes the longest run of digits and accepts no sign. The result is a view into the line,
    // valid only as long as the line's text.
    std::optional<std::string_view> digits() {
        std::size_t s = p;
        while (p < line.size() && digit(line[p])) ++p;
        if (p == s) return std::nullopt;
        return line.substr(s, p - s);
    }
};

// Expects digits only, as the matcher yields them, and leaves out alone on failure.
template <class T>
bool parse_uint(std::string_view s, T& out) {
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = std::uint64_t(c - '0');
        // Tests before multiplying, so v itself never wraps. For 4294967296 into 32 bits, v is
        // 429496729 at the last digit 6 and the bound is (4294967295 - 6) / 10 = 429496728, so it
        // is refused; a last digit of 5 would still pass.
        if (v > (std::numeric_limits<T>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = T(v);
    return true;
}

struct Header {
    std::uint32_t width, height;
    // Wider than the sides, so that an absurd depth still parses and is reported as an unknown
    // depth.
    std::uint64_t bpp;
};

std::optional<std::array<std::string_view, 3>> match_header(std::string_view line) {
    static constexpr std::string_view kPrefix = "%AI7_Thumbnail:";
    // A prefix without three numbers after it does not end the search; a later one on the same
    // line may still match.
    for (std::size_t at = line.find(kPrefix); at != std::string_view::npos; at = line.find(kPrefix, at + 1)) {
        Matcher m{line, at + kPrefix.size()};
        m.spaces();
        auto a = m.digits();
        if (!a || !m.spaces1()) continue;
        auto b = m.digits();
        if (!b || !m.spaces1()) continue;
        auto c = m.digits();
        if (!c) continue;
        return std::array<std::string_view, 3>{*a, *b, *c};
    }
    return std::nullopt;
}

std::optional<std::string_view> match_begin_data(std::string_view line) {
    static constexpr std::string_view kPrefix = "%%BeginData:";
    for (std::size_t at = line.find(kPrefix); at != std::string_view::npos; at = line.find(kPrefix, at + 1)) {
        Matcher m{line, at + kPrefix.size()};
        m.spaces();
        auto a = m.digits();
        if (!a || !m.spaces1()) continue;
        auto rest = line.substr(m.p);
        // Just these two spellings count: "Hex bytes" or "Binary Bytes" does not match. Text after
        // the nine characters is ignored.
        if (rest.substr(0, 9) == "Hex Bytes" || rest.substr(0, 9) == "hex bytes") return *a;
    }
    return std::nullopt;
}

// The bytes of the data lines, read one line at a time.
class Ai7HexBytes {
public:
    // Keeps a reference, so the line source must outlive this object. Lines are taken from it only
    // as bytes are needed.
    explicit Ai7HexBytes(EpsLineSource& lines) : lines_(lines) {}
    // Bytes already peeked at come first, which keeps the order. On false, b is not written.
    bool next(std::uint8_t& b) {
        if (!ahead_.empty()) {
            b = ahead_.front();
            ahead_.pop_front();
            return true;
        }
        return pull(b);
    }
    // Up to n bytes looked at without consuming them.
    std::size_t peek(std::uint8_t* out, std::size_t n) {
        // Falls short of n only when the data has ended; what was read stays queued for next().
        while (ahead_.size() < n) {
            std::uint8_t b;
            if (!pull(b)) break;
            ahead_.push_back(b);
        }
        std::size_t k = std::min(n, ahead_.size());
        for (std::size_t i = 0; i < k; ++i) out[i] = ahead_[i];
        return k;
    }

private:
    bool pull(std::uint8_t& b) {
        // A loop and not a single test, because a line holding only "%" decodes to no bytes and
        // the next one must be tried.
        while (at_ >= line_.size()) {
            // The end is final. After a closing comment such as %%EndData, whose second % is no
            // hex digit, later data lines must not be picked up.
            if (ended_) return false;
            auto l = lines_.next();
            if (!l || l->empty() || (*l)[0] != '%') return end();
            std::string_view rest = std::string_view(*l).substr(1);
            // The whole line is refused, not just its last digit: "%FF0" yields no byte.
            if (rest.size() % 2) return end();
            line_.clear();
            for (std::size_t i = 0; i < rest.size(); i += 2) {
                int hi = hex_digit(rest[i]), lo = hex_digit(rest[i + 1]);
                if (hi < 0 || lo < 0) return end();
                line_.push_back(std::uint8_t(hi << 4 | lo));
            }
            at_ = 0;
        }
        b = line_[at_++];
        return true;
    }
    // Also drops a half-decoded line, so that none of its bytes are handed out. Returns false for
    // the caller to pass on.
    bool end() {
        ended_ = true;
        line_.clear();
        at_ = 0;
        return false;
    }
    EpsLineSource& lines_;
    std::vector<std::uint8_t> line_;
    std::size_t at_ = 0;
    bool ended_ = false;
    std::deque<std::uint8_t> ahead_;
};

MediaError undecodable() { return MediaError::invalid_image("Unable to decode Ai7_Thumbnail"); }

}  // namespace

// The source must stand at the announcement line: this takes that line, the length line, and then
// data lines until the pixels are complete.
ImageResult read_ai7_thumbnail(EpsLineSource& lines) {
    auto l1 = lines.next();
    auto l2 = l1 ? lines.next() : std::nullopt;
    if (!l1 || !l2) return err(MediaError::io(IoError::eof("EOF when trying to read AI7 thumbnail")));
    Header h{};
    auto groups = match_header(*l1);
    if (!groups || !parse_uint((*groups)[0], h.width) || !parse_uint((*groups)[1], h.height) ||
        !parse_uint((*groups)[2], h.bpp))
        return err(MediaError::io(IoError::invalid_data("Can not parse header when trying to read AI7 thumbnail")));
    std::uint64_t count = 0;
    auto len = match_begin_data(*l2);
    // The length must be a number that fits 64 bits; how many bytes are read follows from the
    // width, height and depth.
    if (!len || !parse_uint(*len, count))
        return err(MediaError::io(IoError::invalid_data("Can not parse length when trying to read AI7 thumbnail")));
    if (h.bpp != 24 && h.bpp != 8)
        return err(MediaError::invalid_image("Ai7_Thumbnail: Unknown bits_per_pixel " + std::to_string(h.bpp)));
    // The declared size is checked before decoding; the output only grows as
    // the data really fills it.
    const std::uint64_t n = std::uint64_t(h.width) * h.height;
    // Two 32-bit factors cannot overflow the 64-bit product, so zero means that a side is zero.
    if (n == 0) return err(image_error::dimension_mismatch());
    // Must come before n * 3 is formed: sides of 4000000000 give n = 1.6e19, which still fits 64
    // bits, but three times that does not.
    if (!fits_budget(h.width, h.height, 3)) return err(image_error::limits());
    Ai7HexBytes data(lines);
    // Room for the declared size at once (only the pages written are taken):
    // a growing buffer would hold its old and new copies together.
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(n * 3));
    if (h.bpp == 24) {
        for (std::uint64_t i = 0; i < n * 3; ++i) {
            std::uint8_t b;
            if (!data.next(b)) return err(undecodable());
            out.push_back(b);
        }
    } else {
        std::array<std::uint8_t, 768> table;
        for (auto& t : table)
            if (!data.next(t))
                return err(MediaError::io(IoError::eof("EOF when decoding AI7 thumbnail color table")));
        // Appends palette entry idx the given number of times. The highest index, 255, starts at
        // byte 765 and so stays inside the table.
        auto put = [&](std::uint8_t idx, std::uint64_t times) {
            times = std::min(times, n - std::min(n, std::uint64_t(out.size() / 3)));  // a run past the end is cut
            for (std::uint64_t k = 0; k < times; ++k) out.insert(out.end(), &table[idx * 3u], &table[idx * 3u] + 3);
        };
        std::uint8_t look[3];
        // Only looked at, since uncoded data has no marker: if these bytes are not RLE, they are
        // the first pixels and next() still returns them.
        std::size_t got = data.peek(look, 3);
        if (got == 3 && look[0] == 'R' && look[1] == 'L' && look[2] == 'E') {
            std::uint8_t skip;
            for (int i = 0; i < 3; ++i) data.next(skip);  // the marker itself is not pixel data
            // Counts pixels made, not codes read, so a run of length 0 just leads to the next
            // code. Each pass consumes input, so the loop ends at the latest with the data.
            while (out.size() / 3 < n) {
                std::uint8_t b;
                if (!data.next(b)) return err(undecodable());
                if (b != 0xFD) {
                    put(b, 1);
                    continue;
                }
                std::uint8_t cnt;
                if (!data.next(cnt)) return err(undecodable());
                // FD FD stands for one pixel of index 0xFD, so a run cannot have length 253. FD 03
                // 07 is three pixels of entry 7.
                if (cnt == 0xFD) {
                    put(0xFD, 1);
                    continue;
                }
                std::uint8_t c;
                if (!data.next(c)) return err(undecodable());
                put(c, cnt);
            }
        } else {
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint8_t b;
                if (!data.next(b)) return err(undecodable());
                put(b, 1);
            }
        }
    }
    if (out.size() < n * 3) return err(image_error::dimension_mismatch());
    out.resize(std::size_t(n * 3));
    return DecodedImage{h.width, h.height, ColorType::Rgb8, std::move(out)};
}

}  // namespace vellora::media::images::adobe
