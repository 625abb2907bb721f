/*
 * Finds an image's size, and for decoding its colour type, from the header without decoding
 * pixels. header_size recognises the format from the first 32 bytes and hands the source to that
 * format's parser; decoder_header takes a format chosen by the caller and adds the colour type.
 * The parsers read through ByteSource, whose exact read fails on short data while read_some
 * returns what is there. That split carries the bounds checks: after an exact read, fixed offsets
 * within it may be indexed freely. Sizes are given as width, height.
 */
#include "vellora_core/media/image_header.h"

#include "libs/media/images/decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

namespace vellora::core::media {
namespace {

using Err = std::string;

// Each char goes through an unsigned byte, since a signed 0xFF would otherwise spread ones over
// the upper bits. These helpers check no bounds; the caller must already hold the bytes.
std::uint32_t be16(std::string_view s, std::size_t i) {
    return (std::uint32_t(std::uint8_t(s[i])) << 8) | std::uint8_t(s[i + 1]);
}
std::uint32_t le16(std::string_view s, std::size_t i) {
    return (std::uint32_t(std::uint8_t(s[i + 1])) << 8) | std::uint8_t(s[i]);
}
std::uint32_t be32(std::string_view s, std::size_t i) { return (be16(s, i) << 16) | be16(s, i + 2); }
std::uint32_t le32(std::string_view s, std::size_t i) { return (le16(s, i + 2) << 16) | le16(s, i); }
std::uint32_t u24le(std::string_view s, std::size_t i) {
    return std::uint32_t(std::uint8_t(s[i])) | (std::uint32_t(std::uint8_t(s[i + 1])) << 8) |
           (std::uint32_t(std::uint8_t(s[i + 2])) << 16);
}
// substr shortens itself at the end of the text, so a header shorter than the prefix just does not
// match.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads exactly n bytes or returns the error from the function around it, so the code after it may
// index all n bytes. It expands to several statements and declares names, so it needs a braced
// scope of its own and cannot be the body of a bare `if`.
#define VL_READ(var, src, off, n)          \
    auto var##_r = (src).read((off), (n)); \
    if (!var##_r) return err(var##_r.error()); \
    const std::string& var = *var##_r

Result<Dimensions, Err> png_size(const ByteSource& src) {
    // 8 bytes of signature, 4 of chunk length and 4 of chunk type come before the width at 16 and
    // the height at 20.
    VL_READ(h, src, 0, 24);
    if (h.substr(12, 4) != "IHDR") return err(Err("PNG: missing IHDR"));
    return Dimensions{be32(h, 16), be32(h, 20)};
}

// The component count is kept for the colour type: one means grey.
struct JpegFrame {
    Dimensions size;
    unsigned components = 0;
};

// Walks the segments to the first frame header. Every step moves forward, so
// a crafted file ends at its end.
Result<JpegFrame, Err> jpeg_frame(const ByteSource& src) {
    VL_READ(soi, src, 0, 2);
    if (std::uint8_t(soi[0]) != 0xFF || std::uint8_t(soi[1]) != 0xD8) return err(Err("JPEG: no start of image"));
    std::uint64_t pos = 2;
    while (pos + 4 <= src.size()) {
        VL_READ(m, src, pos, 2);
        if (std::uint8_t(m[0]) != 0xFF) return err(Err("JPEG: bad marker"));
        std::uint8_t code = std::uint8_t(m[1]);
        if (code == 0xFF) { ++pos; continue; }  // fill byte
        // These markers stand alone with no length field, so only their two bytes are passed.
        if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) { pos += 2; continue; }
        if (code == 0xD9 || code == 0xDA) break;  // no frame before the scan
        VL_READ(l, src, pos + 2, 2);
        std::uint32_t len = be16(l, 0);
        // The length counts its own two bytes, so a smaller value cannot be right.
        if (len < 2) return err(Err("JPEG: bad segment length"));
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding settings).
        bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof) {
            // After the length come one byte of precision, then height, width and the component
            // count, so the height is at 1 and the width at 3.
            VL_READ(f, src, pos + 4, 6);
            JpegFrame fr{{be16(f, 3), be16(f, 1)}, std::uint8_t(f[5])};
            if (fr.size.first == 0 || fr.size.second == 0) return err(Err("JPEG: zero size"));
            return fr;
        }
        // Two marker bytes plus the length: a segment at 2 with length 16 is followed by one at
        // 20.
        pos += 2 + len;
    }
    return err(Err("JPEG: no frame header"));
}

Result<Dimensions, Err> gif_size(const ByteSource& src) {
    VL_READ(h, src, 0, 10);
    // Reached by the extension too: other content has no size of this kind.
    if (!starts(h, "GIF87a") && !starts(h, "GIF89a")) return err(Err("GIF: bad signature"));
    return Dimensions{le16(h, 6), le16(h, 8)};
}

Result<Dimensions, Err> webp_size(const ByteSource& src) {
    // 30 bytes reach the end of the size fields in all three layouts below.
    VL_READ(h, src, 0, 30);
    std::string_view fourcc = std::string_view(h).substr(12, 4);
    if (fourcc == "VP8 ") {
        // A lossy frame has a fixed start code after its 3-byte tag. The sizes that follow are 14
        // bits wide; the top two bits of each are a scaling hint and are masked off.
        if (std::uint8_t(h[23]) != 0x9D || std::uint8_t(h[24]) != 0x01 || std::uint8_t(h[25]) != 0x2A)
            return err(Err("WebP: bad VP8 frame"));
        return Dimensions{le16(h, 26) & 0x3FFF, le16(h, 28) & 0x3FFF};
    }
    if (fourcc == "VP8L") {
        if (std::uint8_t(h[20]) != 0x2F) return err(Err("WebP: bad VP8L signature"));
        std::uint32_t b = le32(h, 21);
        // Both sides are packed as 14 bits holding the size less one, so a stored 479 means 480
        // and zero is never returned.
        return Dimensions{(b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1};
    }
    // The canvas sides are 24-bit and also stored less one, so they can reach 16,777,216.
    if (fourcc == "VP8X") return Dimensions{std::uint64_t(u24le(h, 24)) + 1, std::uint64_t(u24le(h, 27)) + 1};
    return err(Err("WebP: unknown chunk"));
}

Result<Dimensions, Err> bmp_size(const ByteSource& src) {
    VL_READ(h, src, 0, 26);
    if (!starts(h, "BM")) return err(Err("BMP: bad signature"));
    std::uint32_t dib = le32(h, 14);
    // The oldest header has 16-bit sides; the later ones have signed 32-bit sides.
    if (dib == 12) return Dimensions{le16(h, 18), le16(h, 20)};
    // The header sizes the format's versions have; any other is no BMP.
    if (dib != 16 && dib != 40 && dib != 52 && dib != 56 && dib != 64 && dib != 108 && dib != 124)
        return err(Err("BMP: bad header size"));
    // A negative height marks rows stored from the top down, so only the amount matters. It is
    // widened before the sign change because -2,147,483,648 has no positive 32-bit counterpart.
    auto w = std::int32_t(le32(h, 18)), ht = std::int32_t(le32(h, 22));
    auto abs64 = [](std::int32_t v) { return v < 0 ? std::uint64_t(-std::int64_t(v)) : std::uint64_t(v); };
    return Dimensions{abs64(w), abs64(ht)};
}

Result<Dimensions, Err> psd_size(const ByteSource& src) {
    VL_READ(h, src, 0, 26);
    std::uint32_t version = be16(h, 4);
    if (version != 1 && version != 2) return err(Err("PSD: bad version"));
    // The height is stored before the width, hence the swapped offsets.
    return Dimensions{be32(h, 18), be32(h, 14)};
}

Result<Dimensions, Err> tiff_size(const ByteSource& src) {
    VL_READ(h8, src, 0, 8);
    // "I" means little-endian and anything else is read as big-endian. A wrong first byte is then
    // normally caught by the version number check.
    bool le = h8[0] == 'I';
    auto r16 = [le](std::string_view s, std::size_t i) { return le ? le16(s, i) : be16(s, i); };
    auto r32 = [le](std::string_view s, std::size_t i) { return le ? le32(s, i) : be32(s, i); };
    auto r64 = [&](std::string_view s, std::size_t i) {
        return le ? std::uint64_t(r32(s, i + 4)) << 32 | r32(s, i) : std::uint64_t(r32(s, i)) << 32 | r32(s, i + 4);
    };
    // The big form has 8-byte offsets and counts, so 20-byte entries whose
    // value starts at byte 12.
    const std::uint32_t version = r16(h8, 2);
    const bool big = version == 43;
    if (version != 42 && !big) return err(Err("TIFF: unsupported variant"));
    // The ordinary form keeps the 8 bytes it has. The big form needs 16, and a shorter result is
    // refused on the next line together with a wrong offset size.
    const std::string h = big ? src.read_some(0, 16) : h8;
    if (big && (h.size() < 16 || r16(h, 4) != 8 || r16(h, 6) != 0)) return err(Err("TIFF: unsupported variant"));
    const std::uint64_t ifd = big ? r64(h, 8) : r32(h, 4);
    const std::size_t entry_size = big ? 20 : 12, value_at = big ? 12 : 8;
    VL_READ(c, src, ifd, big ? 8 : 2);
    const std::uint64_t count = big ? r64(c, 0) : r16(c, 0);
    // Limits the count before it is multiplied: a 1200-byte file cannot hold more than 100 entries
    // of 12 bytes. This keeps the product from overflowing and the read from asking for more
    // memory than the file could fill.
    if (count > src.size() / entry_size) return err(Err("unexpected end of file"));
    VL_READ(entries, src, ifd + c.size(), std::size_t(count) * entry_size);  // only if present
    std::optional<std::uint64_t> w, ht;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t e = std::size_t(i) * entry_size;
        std::uint32_t tag = r16(entries, e), type = r16(entries, e + 2);
        // The value sits inside the entry as a 16-bit, 32-bit or, in the big form, 64-bit number.
        // Entries of other types are passed over.
        std::uint64_t v;
        if (type == 3) v = r16(entries, e + value_at);
        else if (type == 4) v = r32(entries, e + value_at);
        else if (type == 16 && big) v = r64(entries, e + value_at);
        else continue;
        // Tags 256 and 257 are the width and the height. If a tag is repeated, the last one
        // counts.
        if (tag == 256) w = v;
        if (tag == 257) ht = v;
    }
    if (!w || !ht) return err(Err("TIFF: no image size"));
    return Dimensions{*w, *ht};
}

Result<Dimensions, Err> be_pair_at(const ByteSource& src, std::size_t off) {
    VL_READ(h, src, off, 8);
    return Dimensions{be32(h, 0), be32(h, 4)};
}

Result<Dimensions, Err> farbfeld_size(const ByteSource& src) {
    VL_READ(h, src, 0, 8);
    // The read returned exactly 8 bytes, so the whole string can be compared; the two sizes follow
    // at once.
    if (h != "farbfeld") return err(Err("farbfeld: bad signature"));
    return be_pair_at(src, 8);
}

Result<Dimensions, Err> dds_size(const ByteSource& src) {
    VL_READ(h, src, 0, 20);
    // The height at 12 comes before the width at 16.
    if (!starts(h, "DDS ") || le32(h, 4) != 124) return err(Err("DDS: bad header size"));
    return Dimensions{le32(h, 16), le32(h, 12)};
}

Result<Dimensions, Err> ico_size(const ByteSource& src) {
    VL_READ(h, src, 0, 6);
    // Type 1 is an icon and type 2 a cursor; both share this directory.
    if (le16(h, 0) != 0 || (le16(h, 2) != 1 && le16(h, 2) != 2)) return err(Err("ICO: bad signature"));
    std::uint32_t n = le16(h, 4);
    if (n == 0) return err(Err("ICO: no entries"));
    // The count has 16 bits, so the directory is at most 1,048,560 bytes.
    VL_READ(dir, src, 6, std::size_t(n) * 16);
    Dimensions best{0, 0};
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t w = std::uint8_t(dir[i * 16]), ht = std::uint8_t(dir[i * 16 + 1]);
        // One byte cannot hold 256, so the format writes it as 0.
        if (w == 0) w = 256;
        if (ht == 0) ht = 256;
        // Keeps the entry with the largest area, and the first one among equals.
        if (w * ht > best.first * best.second) best = {w, ht};
    }
    return best;
}

// Tokens of a PNM header: magic, then numbers, '#' comments to end of line.
Result<Dimensions, Err> pnm_header(const ByteSource& src, char& kind, std::uint64_t& maxval, std::string& tupltype,
                                   std::uint64_t& depth) {
    // The whole header, comments included, must end within these 4096 bytes.
    std::string h = src.read_some(0, 4096);
    if (h.size() < 3 || h[0] != 'P') return err(Err("PNM: bad magic"));
    kind = h[1];
    if (kind == '7') {
        std::uint64_t w = 0, ht = 0;
        // Starts after "P7" and its line end.
        std::size_t pos = 3;
        while (pos < h.size()) {
            std::size_t eol = h.find('\n', pos);
            if (eol == std::string::npos) return err(Err("PNM: truncated header"));
            std::string line = h.substr(pos, eol - pos);
            pos = eol + 1;
            // Gives nothing when the line has another key, and 0 when the key matches but no
            // number can be read. A broken width therefore ends as a missing size instead of an
            // exception.
            auto val = [&](std::string_view key) -> std::optional<std::uint64_t> {
                if (!starts(line, key)) return std::nullopt;
                try { return std::stoull(line.substr(key.size())); } catch (...) { return std::uint64_t(0); }
            };
            if (line == "ENDHDR") {
                if (w == 0 || ht == 0) return err(Err("PNM: missing size"));
                return Dimensions{w, ht};
            }
            if (auto v = val("WIDTH ")) w = *v;
            if (auto v = val("HEIGHT ")) ht = *v;
            if (auto v = val("MAXVAL ")) maxval = *v;
            if (auto v = val("DEPTH ")) depth = *v;
            if (starts(line, "TUPLTYPE ")) tupltype = line.substr(9);
        }
        return err(Err("PNM: truncated header"));
    }
    if (kind < '1' || kind > '6') return err(Err("PNM: bad magic"));
    // The bitmap kinds P1 and P4 state no maximum value, so nums[2] keeps its 1.
    int want = (kind == '1' || kind == '4') ? 2 : 3;
    std::uint64_t nums[3] = {0, 0, 1};
    std::size_t pos = 2;
    for (int i = 0; i < want; ++i) {
        // Blanks and comments may alternate, so after each comment the blanks are skipped again.
        for (;;) {
            while (pos < h.size() && std::isspace(std::uint8_t(h[pos]))) ++pos;
            if (pos < h.size() && h[pos] == '#') {
                while (pos < h.size() && h[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        std::size_t start = pos;
        // At most 19 digits are taken, which cannot overflow 64 bits.
        std::uint64_t v = 0;
        while (pos < h.size() && std::isdigit(std::uint8_t(h[pos])) && pos - start < 19) v = v * 10 + (h[pos++] - '0');
        // A number that touches the end of the buffer may have been cut there, so it is refused as
        // well.
        if (pos == start || pos >= h.size()) return err(Err("PNM: bad header"));
        nums[i] = v;
    }
    maxval = nums[2];
    return Dimensions{nums[0], nums[1]};
}

Result<Dimensions, Err> pnm_size(const ByteSource& src) {
    char kind;
    std::uint64_t maxval = 1, depth = 0;
    std::string tt;
    return pnm_header(src, kind, maxval, tt, depth);
}

Result<Dimensions, Err> hdr_size(const ByteSource& src) {
    std::string h = src.read_some(0, 8192);
    // The text header ends at an empty line, and the line after it states the size.
    std::size_t blank = h.find("\n\n");
    if (blank == std::string::npos) return err(Err("HDR: truncated header"));
    std::size_t eol = h.find('\n', blank + 2);
    if (eol == std::string::npos) return err(Err("HDR: truncated header"));
    std::string line = h.substr(blank + 2, eol - blank - 2);
    char a[3] = {}, b[3] = {};
    unsigned long long n1 = 0, n2 = 0;
    if (std::sscanf(line.c_str(), "%2s %llu %2s %llu", a, &n1, b, &n2) != 4) return err(Err("HDR: bad size line"));
    // "-Y 480 +X 640" gives a = "-Y", n1 = 480 and n2 = 640, so the size is 640x480. When X comes
    // first the numbers are already in order. The signs only tell the scan direction.
    if (a[1] == 'Y') return Dimensions{n2, n1};
    return Dimensions{n1, n2};
}

// OpenEXR attributes until the empty name; returns the data window size and
// whether an "A" channel exists.
Result<HeaderInfo, Err> exr_header(const ByteSource& src) {
    std::string h = src.read_some(0, 65536);
    // Skips the magic number and the version, four bytes each.
    std::size_t pos = 8;
    std::optional<Dimensions> size;
    bool alpha = false;
    while (pos < h.size()) {
        std::size_t n_end = h.find('\0', pos);
        if (n_end == std::string::npos) break;
        std::string name = h.substr(pos, n_end - pos);
        if (name.empty()) {
            // The empty name ends the header, so a window not seen by now will not come.
            if (!size) return err(Err("OpenEXR: no data window"));
            return HeaderInfo{*size, alpha ? ColorType::Rgba32F : ColorType::Rgb32F};
        }
        std::size_t t_end = h.find('\0', n_end + 1);
        // The type's closing zero and the 4-byte length after it must both lie in the buffer.
        if (t_end == std::string::npos || t_end + 5 > h.size()) break;
        std::string type = h.substr(n_end + 1, t_end - n_end - 1);
        std::uint64_t len = le32(h, t_end + 1);
        std::size_t val = t_end + 5;
        // Compared by subtraction: `val` is already known to be within the buffer, so the
        // difference cannot go below zero.
        if (len > h.size() - val) break;
        if (name == "dataWindow" && type == "box2i" && len == 16) {
            // Corners are signed and inclusive, so 0 to 1919 is 1920 wide. They are widened first
            // because the distance between two 32-bit corners may not fit in 32 bits.
            auto x0 = std::int64_t(std::int32_t(le32(h, val))), y0 = std::int64_t(std::int32_t(le32(h, val + 4)));
            auto x1 = std::int64_t(std::int32_t(le32(h, val + 8))), y1 = std::int64_t(std::int32_t(le32(h, val + 12)));
            if (x1 < x0 || y1 < y0) return err(Err("OpenEXR: bad data window"));
            size = Dimensions{std::uint64_t(x1 - x0 + 1), std::uint64_t(y1 - y0 + 1)};
        }
        if (name == "channels" && type == "chlist") {
            std::string_view list = std::string_view(h).substr(val, len);
            std::size_t p = 0;
            while (p < list.size() && list[p] != '\0') {
                std::size_t e = list.find('\0', p);
                if (e == std::string_view::npos) break;
                // Only the exact name counts; a layer's "left.A" does not.
                if (list.substr(p, e - p) == "A") alpha = true;
                // 16 bytes of channel settings follow the name and its zero.
                p = e + 1 + 16;
            }
        }
        pos = val + len;
    }
    return err(Err("OpenEXR: truncated header"));
}

// HEIF/AVIF: the 'ispe' property of the primary item (meta/pitm, with its
// associations in meta/iprp/ipma); a grid image's tiles have sizes of their
// own, often larger than the image. Without that chain, the largest 'ispe'.
Result<Dimensions, Err> isobmff_size(const ByteSource& src) {
    std::optional<Dimensions> best;
    std::vector<std::optional<Dimensions>> properties;  // ipco's children in order; a size for each 'ispe'
    std::optional<std::uint32_t> primary;
    std::optional<std::string> ipma;  // body of the association box, from its version and flags on
    bool ipco_seen = false;
    // (start, end, depth, list) of containers still to walk; depth is bounded.
    // `list` marks ipco, whose children are numbered.
    struct Range { std::uint64_t start, end; int depth; bool list; };
    // A list of ranges takes the place of recursion, so nesting in the file costs no call stack.
    std::vector<Range> todo{{0, src.size(), 0, false}};
    int boxes = 0;
    while (!todo.empty()) {
        Range r = todo.back();
        todo.pop_back();
        std::uint64_t pos = r.start;
        while (pos + 8 <= r.end) {
            // The limit counts boxes over the whole file, so thousands of tiny ones cannot keep
            // the walk going.
            if (++boxes > 4096) return err(Err("HEIF: too many boxes"));
            VL_READ(b, src, pos, 8);
            std::uint64_t size = be32(b, 0);
            std::string type = b.substr(4, 4);
            std::uint64_t hdr = 8;
            // Size 1 means that a 64-bit size follows the type; size 0 means the box runs to the
            // end of its container.
            if (size == 1) {
                VL_READ(big, src, pos + 8, 8);
                size = (std::uint64_t(be32(big, 0)) << 32) | be32(big, 4);
                hdr = 16;
            } else if (size == 0) {
                size = r.end - pos;
            }
            // The lower bound makes every step move forward by at least 8 bytes, and the upper one
            // keeps a box inside its parent.
            if (size < hdr || size > r.end - pos) return err(Err("HEIF: bad box size"));
            if (r.depth < 4) {
                // meta has four bytes of version and flags before its children; iprp has none.
                if (type == "meta") todo.push_back({pos + hdr + 4, pos + size, r.depth + 1, false});
                if (type == "iprp") todo.push_back({pos + hdr, pos + size, r.depth + 1, false});
                // The first only: the indexes of the associations number its children.
                if (type == "ipco" && !ipco_seen) {
                    ipco_seen = true;
                    todo.push_back({pos + hdr, pos + size, r.depth + 1, true});
                }
            }
            std::optional<Dimensions> here;
            // Four bytes of version and flags, then width and height, so at least 12 bytes of
            // body.
            if (type == "ispe" && size >= hdr + 12) {
                VL_READ(p, src, pos + hdr + 4, 8);
                here = Dimensions{be32(p, 0), be32(p, 4)};
                if (!best || here->first * here->second > best->first * best->second) best = here;
            }
            // Children without a size are stored as empty entries so the numbering holds: with a
            // codec box first and 'ispe' second, index 2 finds properties[1].
            if (r.list) properties.push_back(here);
            if (type == "pitm" && size >= hdr + 6) {
                // Version 0 has a 16-bit item number and later versions a 32-bit one. If the
                // longer form is cut short, no primary item is set and the largest size is used.
                VL_READ(p, src, pos + hdr, size - hdr >= 8 ? 8 : 6);
                if (p[0] == 0) primary = be16(p, 4);
                else if (p.size() >= 8) primary = be32(p, 4);
            }
            // The body is copied into memory, so one above 1 MiB is ignored; only the first one
            // found is kept.
            if (type == "ipma" && !ipma && size - hdr <= (1u << 20)) {
                VL_READ(p, src, pos + hdr, std::size_t(size - hdr));
                ipma = p;
            }
            pos += size;
        }
    }
    if (primary && ipma && ipma->size() >= 8) {
        // version (1 byte), flags (3), entry count (4), then per item its id,
        // the number of associations and each property's 1-based index.
        const std::string& m = *ipma;
        // A version above 0 widens item numbers to four bytes, and the lowest flag bit widens
        // property indexes to two.
        const bool wide_id = m[0] != 0, wide_index = (std::uint8_t(m[3]) & 1) != 0;
        const std::uint32_t entries = be32(m, 4);
        std::size_t at = 8;
        for (std::uint32_t e = 0; e < entries; ++e) {
            // An item number and its count byte must both be present: 4 + 1 or 2 + 1 bytes.
            if (at + (wide_id ? 5 : 3) > m.size()) break;
            const std::uint32_t item = wide_id ? be32(m, at) : be16(m, at);
            at += wide_id ? 4 : 2;
            const std::size_t n = std::uint8_t(m[at++]);
            for (std::size_t k = 0; k < n; ++k) {
                if (at + (wide_index ? 2 : 1) > m.size()) break;
                // The top bit marks a property as essential and is not part of the index: 0x82
                // means property 2.
                const std::size_t index = wide_index ? (be16(m, at) & 0x7FFF) : (std::uint8_t(m[at]) & 0x7F);
                at += wide_index ? 2 : 1;
                // Index 0 stands for no property, and one past the list is ignored. The primary
                // item's other properties have empty entries, so the first with a size is the
                // answer.
                if (item == *primary && index >= 1 && index <= properties.size() && properties[index - 1])
                    return *properties[index - 1];
            }
        }
    }
    if (!best) return err(Err("HEIF: no image size"));
    return *best;
}

bool is_isobmff_image(std::string_view h) {
    // Only the major brand at byte 8 is compared; the list of compatible brands is not read.
    if (h.size() < 12 || h.substr(4, 4) != "ftyp") return false;
    std::string_view brand = h.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"})
        if (brand == b) return true;
    return false;
}

std::optional<ImageFormat> guess_header_type(std::string_view h) {
    // The media library's own guess goes first, and the checks below cover only what it does not
    // recognise.
    if (auto f = decoder_guess(h)) return f;
    if (starts(h, "8BPS")) return ImageFormat::Psd;
    if (is_isobmff_image(h)) return ImageFormat::Heif;
    // This magic number lies at byte 4, and le16 checks no bounds, so the length is tested first.
    if (h.size() >= 6 && le16(h, 4) == 0xA5E0) return ImageFormat::Aseprite;
    if (starts(h, "\xABKTX 20\xBB\r\n\x1A\n")) return ImageFormat::Ktx2;
    // The length is given because the signature ends in a zero byte, which a plain literal would
    // drop.
    if (starts(h, std::string_view("VTF\0", 4))) return ImageFormat::Vtf;
    return std::nullopt;
}

}  // namespace

std::string_view format_name(ImageFormat f) {
    // Indexed by the enum's value, so a new format needs its name at the matching place.
    static constexpr std::string_view kNames[] = {
        "PNG", "JPEG", "GIF", "WebP", "PNM", "TIFF", "TGA", "DDS", "BMP", "ICO", "HDR", "OpenEXR", "Farbfeld",
        "AVIF", "QOI", "PSD", "HEIF", "Aseprite", "KTX2", "VTF",
    };
    return kNames[static_cast<int>(f)];
}

ByteSource::ByteSource(int fd, platform::FileSystem& files) : files_(&files), fd_(fd) {
    // The size is taken only from a regular file. The bounds in read and read_some rest on this
    // one figure.
    if (auto st = files_->fstat(fd); st.ok() && st->is_regular()) size_ = st->size;
}

Result<std::string, std::string> ByteSource::read(std::uint64_t offset, std::size_t n) const {
    // Written as a subtraction because offset + n could wrap round for an offset taken from a
    // crafted file.
    if (offset > size_ || n > size_ - offset) return err(std::string("unexpected end of file"));
    std::string out = read_some(offset, n);
    // The file may have shrunk since its size was taken, or the read may have failed. Either way
    // the caller gets an error, never a short string.
    if (out.size() != n) return err(std::string("unexpected end of file"));
    return out;
}

// Returns up to n bytes, cut at the end of the file. A failed read and an offset past the end both
// give an empty string, so callers must check the length.
std::string ByteSource::read_some(std::uint64_t offset, std::size_t n) const {
    if (offset >= size_) return {};
    n = std::size_t(std::min<std::uint64_t>(n, size_ - offset));
    std::string out(n, '\0');
    auto got = platform::read_full_at(*files_, fd_, out.data(), n, offset);
    out.resize(got.ok() ? *got : 0);
    return out;
}

std::optional<ImageFormat> decoder_guess(std::string_view h) {
    // The media library's decoder knows the same first fifteen formats in the same order.
    auto f = ::vellora::media::images::decoder_guess(
        {reinterpret_cast<const std::uint8_t*>(h.data()), h.size()});
    if (!f) return std::nullopt;
    // Converts by number, so the two enums must keep the same order for these formats.
    return static_cast<ImageFormat>(static_cast<int>(*f));
}

// The match is exact: "png" is found, while "PNG" and ".png" are not.
std::optional<ImageFormat> format_from_extension(std::string_view e) {
    static constexpr std::pair<std::string_view, ImageFormat> kExt[] = {
        {"png", ImageFormat::Png},  {"jpg", ImageFormat::Jpeg},    {"jpeg", ImageFormat::Jpeg},
        {"gif", ImageFormat::Gif},  {"webp", ImageFormat::WebP},   {"pbm", ImageFormat::Pnm},
        {"pam", ImageFormat::Pnm},  {"ppm", ImageFormat::Pnm},     {"pgm", ImageFormat::Pnm},
        {"tif", ImageFormat::Tiff}, {"tiff", ImageFormat::Tiff},   {"tga", ImageFormat::Tga},
        {"dds", ImageFormat::Dds},  {"bmp", ImageFormat::Bmp},     {"ico", ImageFormat::Ico},
        {"hdr", ImageFormat::Hdr},  {"exr", ImageFormat::OpenExr}, {"ff", ImageFormat::Farbfeld},
        {"avif", ImageFormat::Avif}, {"qoi", ImageFormat::Qoi},
    };
    for (const auto& [x, f] : kExt)
        if (x == e) return f;
    return std::nullopt;
}

Result<Dimensions, std::string> header_size(const ByteSource& src) {
    // 32 bytes cover every signature tested here. A shorter file gives a shorter head, not an
    // error.
    std::string head = src.read_some(0, 32);
    auto type = guess_header_type(head);
    if (!type) return err(std::string("unsupported image type"));
    switch (*type) {
        case ImageFormat::Png: return png_size(src);
        case ImageFormat::Jpeg: {
            auto f = jpeg_frame(src);
            // The frame result and the size result are different types, so the error has to be
            // wrapped anew.
            if (!f) return err(f.error());
            return f->size;
        }
        case ImageFormat::Gif: return gif_size(src);
        case ImageFormat::WebP: return webp_size(src);
        case ImageFormat::Tiff: return tiff_size(src);
        case ImageFormat::Dds: return dds_size(src);
        case ImageFormat::Bmp: return bmp_size(src);
        case ImageFormat::Ico: return ico_size(src);
        case ImageFormat::Hdr: return hdr_size(src);
        case ImageFormat::OpenExr: {
            auto h = exr_header(src);
            if (!h) return err(h.error());
            return h->size;
        }
        case ImageFormat::Farbfeld: return farbfeld_size(src);
        // Both sides follow the 4-byte signature directly.
        case ImageFormat::Qoi: return be_pair_at(src, 4);
        case ImageFormat::Pnm: return pnm_size(src);
        case ImageFormat::Psd: return psd_size(src);
        case ImageFormat::Avif:
        case ImageFormat::Heif: return isobmff_size(src);
        case ImageFormat::Aseprite: {
            VL_READ(h, src, 0, 12);
            return Dimensions{le16(h, 8), le16(h, 10)};
        }
        case ImageFormat::Ktx2: {
            // A 12-byte identifier and two 4-byte fields come before the width at 20.
            VL_READ(h, src, 0, 28);
            return Dimensions{le32(h, 20), le32(h, 24)};
        }
        case ImageFormat::Vtf: {
            VL_READ(h, src, 0, 20);
            return Dimensions{le16(h, 16), le16(h, 18)};
        }
        // Gives no size for TGA and ends in the error below; decoder_header reads that header when
        // the caller names the format.
        case ImageFormat::Tga: break;
    }
    return err(std::string("unsupported image type"));
}

// The format is the caller's choice, so content of another kind must fail in the parser. The
// colour type is empty where the header walk does not settle it, as for TIFF.
Result<HeaderInfo, std::string> decoder_header(ImageFormat format, const ByteSource& src) {
    // Pairs a size with a colour type that is fixed for the format and passes a parser's error
    // through.
    auto with = [](Result<Dimensions, Err> d, std::optional<ColorType> c) -> Result<HeaderInfo, Err> {
        if (!d) return err(d.error());
        return HeaderInfo{*d, c};
    };
    switch (format) {
        case ImageFormat::Png: return with(png_size(src), ColorType::Rgba8);
        case ImageFormat::WebP: return with(webp_size(src), ColorType::Rgba8);
        case ImageFormat::Tiff: return with(tiff_size(src), std::nullopt);
        case ImageFormat::Gif: return with(gif_size(src), ColorType::Rgba8);
        case ImageFormat::Farbfeld: return with(farbfeld_size(src), ColorType::Rgba16);
        case ImageFormat::Hdr: return with(hdr_size(src), ColorType::Rgb8);
        case ImageFormat::OpenExr: return exr_header(src);
        case ImageFormat::Ico: return with(ico_size(src), ColorType::Rgba8);
        case ImageFormat::Jpeg: {
            auto f = jpeg_frame(src);
            if (!f) return err(f.error());
            return HeaderInfo{f->size, f->components == 1 ? ColorType::L8 : ColorType::Rgb8};
        }
        case ImageFormat::Pnm: {
            char kind = 0;
            std::uint64_t maxval = 1, depth = 0;
            std::string tt;
            auto d = pnm_header(src, kind, maxval, tt, depth);
            if (!d) return err(d.error());
            // Samples above 255 take two bytes each, so a PGM with maximum 65535 becomes L16 and
            // one with 255 stays L8.
            bool wide = maxval > 255;
            ColorType c;
            // The digit settles P1 to P6. For P7 the tuple type is tried along with the depth,
            // from grey to RGB with alpha, and whatever is left counts as RGB.
            if (kind == '1' || kind == '4') c = ColorType::L8;
            else if (kind == '2' || kind == '5') c = wide ? ColorType::L16 : ColorType::L8;
            else if (kind == '3' || kind == '6') c = wide ? ColorType::Rgb16 : ColorType::Rgb8;
            else if (tt == "GRAYSCALE" || tt == "BLACKANDWHITE" || depth == 1) c = wide ? ColorType::L16 : ColorType::L8;
            else if (tt == "GRAYSCALE_ALPHA" || depth == 2) c = wide ? ColorType::La16 : ColorType::La8;
            else if (tt == "RGB_ALPHA" || depth == 4) c = wide ? ColorType::Rgba16 : ColorType::Rgba8;
            else c = wide ? ColorType::Rgb16 : ColorType::Rgb8;
            return HeaderInfo{*d, c};
        }
        case ImageFormat::Bmp: {
            auto d = bmp_size(src);
            if (!d) return err(d.error());
            VL_READ(h, src, 0, 34);
            std::uint32_t dib = le32(h, 14);
            if (dib == 12) return HeaderInfo{*d, ColorType::Rgb8};
            std::uint32_t bpp = le16(h, 28), compression = le32(h, 30);
            bool alpha = false;
            // Only 32-bit pixels with channel masks can state alpha here, and only headers of 56
            // bytes or more hold the alpha mask, 52 bytes into the header. A mask of zero means no
            // alpha.
            if (bpp == 32 && (compression == 3 || compression == 6) && dib >= 56) {
                VL_READ(m, src, 14 + 52, 4);
                alpha = le32(m, 0) != 0;
            }
            if (alpha) return HeaderInfo{*d, ColorType::Rgba8};
            if (bpp <= 8) {
                // indexed: grey when every palette entry has equal channels
                std::size_t entries = std::size_t(1) << bpp;
                // Starts right after the 14-byte file header and the info header. 8 bits a pixel
                // mean 256 entries, or 1024 bytes; a shorter palette is judged by what is there.
                std::string pal = src.read_some(14 + dib, entries * 4);
                // A palette that could not be read does not count as grey.
                bool grey = !pal.empty();
                for (std::size_t i = 0; i + 3 <= pal.size(); i += 4)
                    if (pal[i] != pal[i + 1] || pal[i] != pal[i + 2]) grey = false;
                if (grey) return HeaderInfo{*d, ColorType::L8};
            }
            return HeaderInfo{*d, ColorType::Rgb8};
        }
        case ImageFormat::Tga: {
            VL_READ(h, src, 0, 18);
            std::uint8_t type = std::uint8_t(h[2]), depth = std::uint8_t(h[16]), alpha_bits = std::uint8_t(h[17]) & 0x0F;
            // 3 is plain grey and 11 its run-length form; the other accepted types are indexed or
            // true colour.
            bool grey = type == 3 || type == 11;
            if (type != 1 && type != 2 && type != 9 && type != 10 && !grey) return err(Err("TGA: unknown image type"));
            // A depth of 32 counts as alpha even when the alpha bit count is 0.
            ColorType c = grey ? (alpha_bits ? ColorType::La8 : ColorType::L8)
                               : (depth == 32 || alpha_bits ? ColorType::Rgba8 : ColorType::Rgb8);
            return HeaderInfo{{le16(h, 12), le16(h, 14)}, c};
        }
        case ImageFormat::Dds: {
            auto d = dds_size(src);
            if (!d) return err(d.error());
            // These 8 bytes are the pixel format's flags and its four-letter code; only the code
            // is used.
            VL_READ(pf, src, 80, 8);
            std::string_view cc = std::string_view(pf).substr(4, 4);
            if (cc == "DXT1") return HeaderInfo{*d, ColorType::Rgb8};
            if (cc == "DXT3" || cc == "DXT5") return HeaderInfo{*d, ColorType::Rgba8};
            return err(Err("DDS: unsupported compression"));
        }
        // Listed one by one, without a default, so the compiler can warn when a new format is
        // added. All of them end in the error below, though header_size can still measure them.
        case ImageFormat::Avif:
        case ImageFormat::Qoi:
        case ImageFormat::Psd:
        case ImageFormat::Heif:
        case ImageFormat::Aseprite:
        case ImageFormat::Ktx2:
        case ImageFormat::Vtf: break;
    }
    return err(std::string("The image format ") + std::string(format_name(format)) + " is not supported");
}

// Returns the Exif orientation, 1 to 8, or nothing when it is absent, damaged or out of range. It
// starts after the two opening bytes without checking them, so the source must already be known as
// a JPEG.
std::optional<std::uint32_t> jpeg_exif_orientation(const ByteSource& src) {
    std::uint64_t pos = 2;
    // Bounded, so that a crafted file of tiny segments is not read to its end.
    for (int seg = 0; seg < 4096 && pos + 4 <= src.size(); ++seg) {
        auto m = src.read(pos, 4);
        if (!m || std::uint8_t((*m)[0]) != 0xFF) return std::nullopt;
        std::uint8_t code = std::uint8_t((*m)[1]);
        if (code == 0xFF) {  // fill byte, as the frame header's walk takes it
            ++pos;
            continue;
        }
        if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            pos += 2;
            continue;
        }
        if (code == 0xDA || code == 0xD9) return std::nullopt;
        std::uint32_t len = be16(*m, 2);
        if (len < 2) return std::nullopt;
        // 16 is the length field (2), the Exif mark (6) and the TIFF header (8), so the offset
        // read at byte 4 below is always inside the body.
        if (code == 0xE1 && len >= 16) {
            auto body = src.read(pos + 4, len - 2);
            // Other data, such as XMP, uses the same marker, so the walk goes on to the next
            // segment.
            if (!body || !starts(*body, std::string_view("Exif\0\0", 6))) {
                pos += 2 + len;
                continue;
            }
            // Offsets inside the Exif data count from the TIFF header, so the 6-byte mark is cut
            // off first.
            std::string_view t = std::string_view(*body).substr(6);
            bool le = t[0] == 'I';
            if (!(starts(t, "II") || starts(t, "MM"))) return std::nullopt;
            auto r16 = [le](std::string_view s, std::size_t i) { return le ? le16(s, i) : be16(s, i); };
            auto r32 = [le](std::string_view s, std::size_t i) { return le ? le32(s, i) : be32(s, i); };
            std::uint64_t ifd = r32(t, 4);
            // The offset is held in 64 bits, so adding to a value near 4 GiB cannot wrap past this
            // check.
            if (ifd + 2 > t.size()) return std::nullopt;
            std::uint32_t n = r16(t, ifd);
            for (std::uint32_t i = 0; i < n; ++i) {
                // Entries are 12 bytes each after the 2-byte count; the first one that does not
                // fit ends the search.
                std::uint64_t e = ifd + 2 + std::uint64_t(i) * 12;
                if (e + 12 > t.size()) return std::nullopt;
                if (r16(t, e) != 0x0112) continue;
                std::uint32_t type = r16(t, e + 2);
                std::uint64_t v;
                // The value lies inside the entry, and its width depends on the type. In a
                // big-endian file a 16-bit value fills the first two of the four bytes, so reading
                // it as 32 bits would give 6 as 393,216.
                if (type == 1) v = std::uint8_t(t[e + 8]);
                else if (type == 3) v = r16(t, e + 8);
                else if (type == 4) v = r32(t, e + 8);
                else return std::nullopt;
                if (v >= 1 && v <= 8) return std::uint32_t(v);
                return std::nullopt;
            }
            // The first directory is the only one searched; later segments are not tried.
            return std::nullopt;
        }
        pos += 2 + len;
    }
    return std::nullopt;
}

}  // namespace vellora::core::media
