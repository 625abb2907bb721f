// Our own decoders of the simple formats: BMP, ICO, PNM, TGA, farbfeld and
// Radiance HDR. Every size read from a file is checked against the bytes
// present and the decode budget before pixels are allocated.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <string>

#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

using Bytes = std::span<const std::uint8_t>;

// None of these readers checks bounds: the caller must already know that every byte read, up to o
// + 1 here and o + 3 in the 32-bit ones, lies inside d.
std::uint32_t le16(Bytes d, std::size_t o) { return std::uint32_t(d[o]) | std::uint32_t(d[o + 1]) << 8; }
// Built from two 16-bit halves, low half first: 78 56 34 12 reads as 0x12345678.
std::uint32_t le32(Bytes d, std::size_t o) { return le16(d, o) | le16(d, o + 2) << 16; }
std::uint32_t be32(Bytes d, std::size_t o) {
    return std::uint32_t(d[o]) << 24 | std::uint32_t(d[o + 1]) << 16 | std::uint32_t(d[o + 2]) << 8 | d[o + 3];
}

// Returns the bare error, not a result. Callers wrap it in err(), except the walk in decode_rle,
// which hands it back in an optional.
MediaError bad(std::string_view fmt, std::string_view what) { return image_error::decoding(fmt, what); }

// Run-length bitmaps up to this many pixels decode however little of them
// their stream covers: they cost little.
constexpr std::uint64_t kSmallRlePixels = 1u << 20;

// The run-length pixel array of a BI_RLE8 (bpp 8) or BI_RLE4 (bpp 4) bitmap,
// rows from the bottom; pixels the runs pass over keep the first colour. The
// stream is walked once without drawing: one that ends (or meets its end
// mark) before it has passed over a sixty-fourth of a large picture is
// refused before the pixels are allocated, as no encoder writes such a file.
ImageResult decode_rle(Bytes d, std::int64_t w, std::int64_t h, std::uint32_t bpp, bool top_down,
                       const std::vector<std::uint8_t>& pal) {
    constexpr std::string_view F = "BMP";
    DecodedImage out;
    // Both passes run this same code, so they follow the same path through the stream. With draw
    // false it moves x and y without touching out, which has no pixels yet; with draw true it
    // needs out to be allocated and filled.
    auto walk = [&](bool draw) -> std::optional<MediaError> {
        std::int64_t x = 0, y = 0;
        auto put = [&](std::uint8_t v) {
            // Pixels outside the picture are dropped but x still advances, so a run past the right
            // edge is clipped and does not wrap into the next row.
            if (draw && x < w && y < h) {
                const std::int64_t oy = top_down ? y : h - 1 - y;
                // No check on v is needed: the palette passed in has 256 entries, whatever number
                // the file supplied.
                std::memcpy(&out.pixels[(std::size_t(oy) * std::size_t(w) + std::size_t(x)) * 3], &pal[std::size_t(v) * 3], 3);
            }
            ++x;
        };
        std::size_t i = 0;
        while (y < h) {
            if (i + 2 > d.size()) break;  // a stream cut short keeps what it drew
            const std::uint8_t n = d[i], c = d[i + 1];
            i += 2;
            if (n > 0) {
                // The measuring pass adds the whole run at once, which keeps it cheap for long
                // runs.
                if (!draw) { x += n; continue; }
                // At 4 bits the run alternates between the two halves of c, high half first: n = 5
                // with c = 0x3A draws 3, A, 3, A, 3.
                for (std::uint32_t k = 0; k < n; ++k) put(bpp == 8 ? c : std::uint8_t(k % 2 ? c & 0x0F : c >> 4));
            } else if (c == 0) {
                x = 0;
                ++y;
            } else if (c == 1) {
                break;
            } else if (c == 2) {
                // A delta moves right and on by rows using two unsigned bytes, so the position
                // never goes back. It may carry y past h, which ends the loop.
                if (i + 2 > d.size()) break;
                x += d[i];
                y += d[i + 1];
                i += 2;
            } else {
                // Here c is 3 or more and counts literal pixels. At 4 bits two share a byte, so c
                // = 5 takes 3 bytes plus 1 of padding.
                const std::size_t bytes = bpp == 8 ? c : (std::size_t(c) + 1) / 2;
                // Unlike a stream that stops between codes, a literal run cut in the middle is an
                // error.
                if (i + bytes > d.size()) return bad(F, "truncated run-length data");
                if (!draw) x += c;
                else
                    for (std::uint32_t k = 0; k < c; ++k)
                        put(bpp == 8 ? d[i + k] : std::uint8_t(k % 2 ? d[i + k / 2] & 0x0F : d[i + k / 2] >> 4));
                i += bytes + (bytes % 2);  // absolute runs end on a 16-bit boundary
            }
        }
        if (!draw) {
            const std::uint64_t total = std::uint64_t(w) * std::uint64_t(h);
            // Counts pixels passed over, including skipped ones, with x clamped to the row. For
            // 2048 by 2048 the threshold is 4,194,304 / 64 = 65,536 pixels, or 32 full rows.
            const std::uint64_t reached =
                y >= h ? total : std::uint64_t(y) * std::uint64_t(w) + std::uint64_t(std::min(x, w));
            if (total > kSmallRlePixels && reached < total / 64) return bad(F, "the run-length data is too short for its size");
        }
        return std::nullopt;
    };
    // The measuring pass must come first, since its refusal is what prevents the allocation below.
    if (auto e = walk(false)) return err(std::move(*e));
    out = DecodedImage{std::uint32_t(w), std::uint32_t(h), ColorType::Rgb8,
                       std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 3)};
    // Has to run before the drawing pass, which leaves skipped pixels untouched; they would
    // otherwise stay zero instead of palette entry 0.
    for (std::size_t i = 0, n = std::size_t(w) * std::size_t(h); i < n; ++i) std::memcpy(&out.pixels[i * 3], &pal[0], 3);
    if (auto e = walk(true)) return err(std::move(*e));
    return out;
}

// A BMP pixel array described by a DIB header at `dib` (file header absent for ICO).
ImageResult decode_dib(Bytes d, std::size_t dib, std::size_t pixel_offset, bool in_ico) {
    // For a BMP file `dib` is 14 and the pixel offset comes from the file header. For an ICO image
    // the passed offset is ignored and worked out below from the header and palette sizes.
    constexpr std::string_view F = "BMP";
    if (d.size() < dib + 16) return err(bad(F, "truncated header"));
    const std::uint32_t hsize = le32(d, dib);
    std::int64_t w, h;
    std::uint32_t bpp, comp = 0, colors = 0;
    // The 12-byte header has 16-bit sizes and no compression or colour count, so comp and colors
    // stay 0.
    if (hsize == 12) {
        w = le16(d, dib + 4);
        h = std::int16_t(le16(d, dib + 6));
        bpp = le16(d, dib + 10);
    } else if (hsize >= 40 && d.size() >= dib + 40) {
        // Sizes are signed 32-bit values widened to 64 bits, so negating the lowest possible
        // height below does not overflow.
        w = std::int32_t(le32(d, dib + 4));
        h = std::int32_t(le32(d, dib + 8));
        bpp = le16(d, dib + 14);
        comp = le32(d, dib + 16);
        colors = le32(d, dib + 32);
    } else {
        return err(bad(F, "unsupported header"));
    }
    // A negative height means that rows are stored from the top; otherwise the first stored row is
    // the bottom one.
    bool top_down = h < 0;
    if (top_down) h = -h;
    // An icon header gives the height of both parts together: a 32-row icon says 64.
    if (in_ico) h /= 2;  // the AND mask follows the colour rows
    if (w <= 0 || h <= 0) return err(bad(F, "bad image size"));
    std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
    if (comp == 3 || comp == 6) {
        // The masks start 40 bytes in for both common layouts: right after a 40-byte header, or
        // inside one of 52 bytes or more.
        std::size_t mo = dib + (hsize >= 52 ? 40 : hsize);
        if (hsize == 40) mo = dib + 40;
        if (d.size() < mo + 12) return err(bad(F, "truncated bit masks"));
        masks[0] = le32(d, mo);
        masks[1] = le32(d, mo + 4);
        masks[2] = le32(d, mo + 8);
        // An alpha mask is taken only if the header is long enough to have one or the compression
        // value calls for it; when its bytes are absent, it counts as none.
        if (hsize >= 56 || comp == 6) masks[3] = d.size() >= mo + 16 ? le32(d, mo + 12) : 0;
    } else if (comp == 1 || comp == 2) {
        if (bpp != (comp == 1 ? 8u : 4u) || in_ico) return err(bad(F, "bad run-length bitmap"));
    } else if (comp != 0) {
        return err(bad(F, "compressed bitmaps are not supported"));
    } else if (bpp == 16) {
        // Plain 16-bit pixels use five bits per channel, with the top bit unused.
        masks[0] = 0x7C00; masks[1] = 0x03E0; masks[2] = 0x001F;
    } else if (bpp == 32) {
        masks[3] = 0;  // BI_RGB 32-bit: the fourth byte is unused
    }
    // Must come before the palette code, which shifts by bpp and relies on indices of at most 8
    // bits.
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return err(bad(F, "bad bit depth"));
    // Rows are padded to four bytes. Five pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes a row.
    const std::uint64_t stride = ((std::uint64_t(w) * bpp + 31) / 32) * 4;
    // Comes before stride * h and the allocation, so that both work with sizes already limited.
    if (!fits_budget(std::uint64_t(w), std::uint64_t(h), 4)) return err(image_error::limits());
    // Palette.
    std::vector<std::uint8_t> pal;
    if (bpp <= 8) {
        // A colour count of 0 means the full 2^bpp entries, and a larger count than 256 is cut to
        // 256.
        std::size_t n = colors ? std::min<std::uint32_t>(colors, 256) : (1u << bpp);
        std::size_t entry = hsize == 12 ? 3 : 4;
        std::size_t po = dib + hsize;
        if (d.size() < po + n * entry) return err(bad(F, "truncated palette"));
        // Always 256 entries, zero-filled, so an index beyond the colours in the file gives black
        // and not a read outside the vector.
        pal.resize(256 * 3, 0);
        for (std::size_t i = 0; i < n; ++i) {
            // Entries are stored blue, green, red and turned round here; a fourth byte, if
            // present, is skipped.
            pal[i * 3] = d[po + i * entry + 2];
            pal[i * 3 + 1] = d[po + i * entry + 1];
            pal[i * 3 + 2] = d[po + i * entry];
        }
        // Icon pixels follow the palette directly: with a 40-byte header and 16 colours they begin
        // at 40 + 16 * 4 = 104.
        if (in_ico) pixel_offset = po + n * entry;
    } else if (in_ico) {
        // The 12 extra bytes are the three masks that stand between a 40-byte header and the
        // pixels.
        pixel_offset = dib + hsize + ((comp == 3) && hsize == 40 ? 12 : 0);
    }
    if (comp == 1 || comp == 2) {
        if (pixel_offset > d.size()) return err(bad(F, "truncated pixel data"));
        return decode_rle(d.subspan(pixel_offset), w, h, bpp, top_down, pal);
    }
    // The offset is tested first so that the subtraction cannot wrap.
    if (pixel_offset > d.size() || stride * std::uint64_t(h) > d.size() - pixel_offset)
        return err(bad(F, "truncated pixel data"));
    // A picture without alpha is written as RGB at once: an RGBA copy beside
    // it would cost more than the budget reserved.
    const bool alpha = masks[3] != 0 || in_ico;
    const std::size_t px = alpha ? 4 : 3;
    DecodedImage out{std::uint32_t(w), std::uint32_t(h), alpha ? ColorType::Rgba8 : ColorType::Rgb8,
                     std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * px)};
    // Scales the bits under a mask to 0..255. For mask 0x7C00 the shift is 10 and the maximum 31,
    // so a field of 16 gives 16 * 255 / 31 = 131. An empty mask returns 255 early, which also
    // avoids dividing by zero.
    auto field = [](std::uint32_t v, std::uint32_t m) -> std::uint8_t {
        if (!m) return 255;
        int shift = std::countr_zero(m);
        std::uint32_t max = m >> shift;
        return std::uint8_t(((v & m) >> shift) * 255 / max);
    };
    bool any_alpha = false;
    for (std::int64_t y = 0; y < h; ++y) {
        const std::uint8_t* row = d.data() + pixel_offset + std::size_t(y) * stride;
        std::int64_t oy = top_down ? y : h - 1 - y;
        std::uint8_t* o = &out.pixels[std::size_t(oy) * std::size_t(w) * px];
        for (std::int64_t x = 0; x < w; ++x, o += px) {
            if (bpp <= 8) {
                // Indices are packed from the high bits down. At 4 bits, pixel 3 starts at bit 12:
                // byte 1, shifted by 8 - 4 - 4 = 0, which is its low half.
                std::size_t bit = std::size_t(x) * bpp;
                std::uint32_t idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                std::memcpy(o, &pal[idx * 3], 3);
                if (alpha) o[3] = 255;
            } else if (bpp == 24) {
                o[0] = row[x * 3 + 2]; o[1] = row[x * 3 + 1]; o[2] = row[x * 3];
                if (alpha) o[3] = 255;
            } else {
                std::uint32_t v = bpp == 16 ? le16(Bytes(row, stride), std::size_t(x) * 2)
                                            : le32(Bytes(row, stride), std::size_t(x) * 4);
                std::uint32_t am = masks[3];
                // In a 32-bit icon without an alpha mask the top byte is read as alpha, while in a
                // plain BMP it stays ignored.
                if (bpp == 32 && in_ico && !am) am = 0xFF000000;
                o[0] = field(v, masks[0]); o[1] = field(v, masks[1]); o[2] = field(v, masks[2]);
                if (alpha) o[3] = am ? field(v, am) : 255;
                // Reading o[3] needs a four-byte pixel; a nonzero am guarantees that, since it
                // implies either an alpha mask or an icon.
                if (am && o[3] != 0) any_alpha = true;
            }
        }
    }
    // An ICO image without alpha values of its own takes them from the AND mask.
    if (in_ico && !(bpp == 32 && any_alpha)) {
        // One bit per pixel, with rows again padded to four bytes: 48 pixels take 8 bytes, not 6.
        const std::uint64_t mstride = ((std::uint64_t(w) + 31) / 32) * 4;
        std::size_t mo = pixel_offset + std::size_t(stride * std::uint64_t(h));
        // A missing or short AND mask is no error; the image is then returned with the alpha it
        // has.
        if (mo <= d.size() && mstride * std::uint64_t(h) <= d.size() - mo) {
            for (std::int64_t y = 0; y < h; ++y) {
                const std::uint8_t* row = d.data() + mo + std::size_t(y) * mstride;
                // The mask rows run in the same direction as the colour rows, so they need the
                // same flip.
                std::int64_t oy = top_down ? y : h - 1 - y;
                for (std::int64_t x = 0; x < w; ++x)
                    if ((row[x / 8] >> (7 - x % 8)) & 1) out.pixels[(std::size_t(oy) * w + x) * 4 + 3] = 0;
            }
        }
    }
    return out;
}

}  // namespace

ImageResult decode_bmp(Bytes d) {
    // The file header is 14 bytes and holds the offset of the pixels at byte 10; the size test has
    // to come first because le32 does not check.
    if (d.size() < 14 || d[0] != 'B' || d[1] != 'M') return err(bad("BMP", "bad signature"));
    return decode_dib(d, 14, le32(d, 10), false);
}

ImageResult decode_ico(Bytes d) {
    constexpr std::string_view F = "ICO";
    // Type 1 is an icon; cursor files, which carry type 2, are refused.
    if (d.size() < 6 || le16(d, 0) != 0 || le16(d, 2) != 1) return err(bad(F, "bad header"));
    const std::uint32_t n = le16(d, 4);
    if (n == 0 || d.size() < 6 + std::size_t(n) * 16) return err(bad(F, "truncated directory"));
    // The largest image whose data lies in the file: an entry pointing past
    // the end does not hide the others.
    std::size_t best = 0;
    std::uint64_t best_area = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::size_t e = 6 + std::size_t(i) * 16;
        // The size fields are single bytes, in which 0 stands for 256.
        std::uint64_t w = d[e] ? d[e] : 256, h = d[e + 1] ? d[e + 1] : 256;
        const std::uint32_t size = le32(d, e + 8), off = le32(d, e + 12);
        // Comparing against the space left after `off` avoids a sum that could exceed 32 bits.
        if (off > d.size() || size > d.size() - off) continue;
        // The strict comparison keeps the first of several equally large entries. Since entries
        // start at byte 6, best == 0 can mean that none was usable.
        if (w * h > best_area) {
            best_area = w * h;
            best = e;
        }
    }
    if (best == 0) return err(bad(F, "entry outside the file"));
    // These values passed the range test in the loop, so the subspan stays inside the file.
    std::uint32_t size = le32(d, best + 8), off = le32(d, best + 12);
    Bytes img = d.subspan(off, size);
    // An entry holds either a whole PNG file or a bitmap without its file header. The directory
    // sizes served only for the choice; the picture takes its dimensions from its own data.
    if (img.size() >= 8 && std::memcmp(img.data(), "\x89PNG\r\n\x1A\n", 8) == 0) return decode_png(img);
    return decode_dib(img, 0, 0, true);
}

namespace {

// PNM header tokens, skipping white space and comments.
struct PnmScan {
    Bytes d;
    // Starts behind the two signature bytes.
    std::size_t pos = 2;
    // On success pos rests on the byte after the last digit, which the caller relies on to find
    // the start of binary data. Returns false at the end of input, on a non-digit and on values
    // above 32 bits.
    bool token(std::uint64_t& v) {
        for (;;) {
            while (pos < d.size() && std::isspace(d[pos])) ++pos;
            if (pos < d.size() && d[pos] == '#') {
                while (pos < d.size() && d[pos] != '\n') ++pos;
                // White space or another comment may follow, so the skipping starts again.
                continue;
            }
            break;
        }
        if (pos >= d.size() || !std::isdigit(d[pos])) return false;
        v = 0;
        while (pos < d.size() && std::isdigit(d[pos])) {
            v = v * 10 + (d[pos++] - '0');
            // Testing after each digit keeps v below 2^32 before the next multiplication, so the
            // 64-bit value cannot overflow.
            if (v > 0xFFFFFFFFull) return false;
        }
        return true;
    }
};

}  // namespace

ImageResult decode_pnm(Bytes d) {
    constexpr std::string_view F = "PNM";
    if (d.size() < 3 || d[0] != 'P' || d[1] < '1' || d[1] > '7') return err(bad(F, "bad signature"));
    const int kind = d[1] - '0';
    PnmScan s{d};
    // The default of 1 for maxv serves the bitmap kinds, whose header has no maximum, and a PAM
    // header that omits MAXVAL.
    std::uint64_t w = 0, h = 0, maxv = 1, depth = 0;
    if (kind == 7) {
        // PAM: keyword lines up to ENDHDR.
        std::string tuple;
        std::size_t p = 3;
        for (;;) {
            std::size_t e = p;
            while (e < d.size() && d[e] != '\n') ++e;
            // Each header line needs its newline, so a file that ends before ENDHDR stops here.
            if (e >= d.size()) return err(bad(F, "truncated header"));
            std::string line(reinterpret_cast<const char*>(d.data() + p), e - p);
            p = e + 1;
            if (line == "ENDHDR") break;
            // Splits at the first space. Lines with other keywords, comments among them, match
            // none of the names below and are passed over.
            auto sp = line.find(' ');
            std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
            // Reads leading digits and stops at the first other character, so a missing or
            // non-numeric value becomes 0. It also stops once the value passes 32 bits.
            auto num = [&](std::uint64_t& v) {
                v = 0;
                for (char c : val) {
                    if (!std::isdigit(static_cast<unsigned char>(c))) break;
                    v = v * 10 + std::uint64_t(c - '0');
                    if (v > 0xFFFFFFFFull) return;
                }
            };
            if (key == "WIDTH") num(w);
            else if (key == "HEIGHT") num(h);
            else if (key == "DEPTH") num(depth);
            else if (key == "MAXVAL") num(maxv);
        }
        // p is already past the newline of ENDHDR, so no extra byte is skipped as in the other
        // kinds.
        s.pos = p;
        if (depth < 1 || depth > 4) return err(bad(F, "bad depth"));
    } else {
        if (!s.token(w) || !s.token(h)) return err(bad(F, "bad header"));
        if (kind != 1 && kind != 4 && !s.token(maxv)) return err(bad(F, "bad header"));
        if (kind != 1 && kind != 4) {
            if (maxv == 0 || maxv > 65535) return err(bad(F, "bad maximum value"));
        }
        depth = (kind == 3 || kind == 6) ? 3 : 1;
        // Exactly one byte: skipping further white space would eat samples whose values happen to
        // be white-space codes.
        ++s.pos;  // the single white-space byte before binary data
    }
    // Covers the PAM path as well, and keeps the division in scale() away from zero.
    if (maxv == 0 || maxv > 65535) return err(bad(F, "bad maximum value"));
    const bool wide = maxv > 255;
    ColorType ct = depth == 1 ? (wide ? ColorType::L16 : ColorType::L8)
                   : depth == 2 ? (wide ? ColorType::La16 : ColorType::La8)
                   : depth == 3 ? (wide ? ColorType::Rgb16 : ColorType::Rgb8)
                                : (wide ? ColorType::Rgba16 : ColorType::Rgba8);
    // Comes before the product of width, height and depth is used for any size.
    if (!fits_budget(w, h, bytes_per_pixel(ct))) return err(image_error::limits());
    const std::uint64_t samples = w * h * depth;
    // Maps 0..maxv onto the full range of the output. With maxv 15, a sample of 7 gives 7 * 255 /
    // 15 = 119, and an excess value such as 20 is clamped to 15 and gives 255.
    auto scale = [&](std::uint64_t v) -> std::uint32_t {
        std::uint64_t top = wide ? 65535 : 255;
        return std::uint32_t(std::min(v, maxv) * top / maxv);
    };
    DecodedImage out{std::uint32_t(w), std::uint32_t(h), ct, {}};
    if (kind == 4) {
        // Each row of a packed bitmap starts on a new byte: 10 pixels take 2 bytes. A set bit is
        // black, the reverse of the grey output, hence the 0 and 255 below.
        std::uint64_t stride = (w + 7) / 8;
        if (s.pos > d.size() || stride * h > d.size() - s.pos) return err(bad(F, "truncated pixel data"));
        out.pixels.resize(std::size_t(w * h));
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x)
                out.pixels[y * w + x] = ((d[s.pos + y * stride + x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        return out;
    }
    if (kind <= 3) {
        // ASCII samples: at least one byte per sample must be present.
        if (samples > d.size()) return err(bad(F, "truncated pixel data"));
        out.pixels.resize(std::size_t(samples * (wide ? 2 : 1)));
        for (std::uint64_t i = 0; i < samples; ++i) {
            std::uint64_t v;
            // Plain bitmap digits need no space between them: "1011" is four pixels, which token()
            // would read as one number. So a single character is taken each time, and 1 means
            // black.
            if (kind == 1) {
                while (s.pos < d.size() && std::isspace(d[s.pos])) ++s.pos;
                if (s.pos >= d.size()) return err(bad(F, "truncated pixel data"));
                v = d[s.pos++] == '1' ? 0 : 1;
            } else if (!s.token(v)) {
                return err(bad(F, "truncated pixel data"));
            }
            std::uint32_t sv = kind == 1 ? (v ? 255 : 0) : scale(v);
            if (wide) {
                std::uint16_t x = std::uint16_t(sv);
                // Wide samples are stored in the byte order of the machine; memcpy writes them
                // into the byte vector without an aliasing cast.
                std::memcpy(&out.pixels[i * 2], &x, 2);
            } else {
                out.pixels[i] = std::uint8_t(sv);
            }
        }
        return out;
    }
    const std::uint64_t need = samples * (wide ? 2 : 1);
    if (s.pos > d.size() || need > d.size() - s.pos) return err(bad(F, "truncated pixel data"));
    out.pixels.resize(std::size_t(need));
    for (std::uint64_t i = 0; i < samples; ++i) {
        if (wide) {
            // Binary wide samples come high byte first and are put together before scaling.
            std::uint16_t x = std::uint16_t(scale(std::uint64_t(d[s.pos + i * 2]) << 8 | d[s.pos + i * 2 + 1]));
            std::memcpy(&out.pixels[i * 2], &x, 2);
        } else {
            out.pixels[i] = std::uint8_t(scale(d[s.pos + i]));
        }
    }
    return out;
}

ImageResult decode_tga(Bytes d) {
    constexpr std::string_view F = "TGA";
    if (d.size() < 18) return err(bad(F, "truncated header"));
    const std::uint32_t id_len = d[0], cmap_type = d[1], type = d[2];
    const std::uint32_t cmap_first = le16(d, 3), cmap_len = le16(d, 5), cmap_bits = d[7];
    const std::uint32_t w = le16(d, 12), h = le16(d, 14), bpp = d[16], desc = d[17];
    const bool rle = type >= 9;
    // Run-length types are the plain ones plus 8, so type 10 is true colour (2) with runs.
    const std::uint32_t base = rle ? type - 8 : type;
    if (base != 1 && base != 2 && base != 3) return err(bad(F, "unsupported image type"));
    // Colour-mapped pictures are limited to 8-bit indices, and the map must be present because
    // to_rgba reads from it.
    if (base == 1 && (cmap_type != 1 || bpp != 8)) return err(bad(F, "bad colour map"));
    if (base == 2 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32) return err(bad(F, "bad bit depth"));
    if (base == 3 && bpp != 8 && bpp != 16) return err(bad(F, "bad bit depth"));
    if (!fits_budget(w, h, 4)) return err(image_error::limits());
    std::size_t pos = 18 + id_len;
    std::vector<std::uint8_t> cmap;
    // Rounds up to whole bytes, so 15-bit and 16-bit entries both take two.
    const std::uint32_t cbytes = (cmap_bits + 7) / 8;
    // The map is stepped over even if the picture does not use it, as the pixels begin after it.
    if (cmap_type == 1) {
        if (cbytes < 2 || cbytes > 4 || pos + std::size_t(cmap_len) * cbytes > d.size()) return err(bad(F, "bad colour map"));
        cmap.assign(d.begin() + long(pos), d.begin() + long(pos + std::size_t(cmap_len) * cbytes));
        pos += std::size_t(cmap_len) * cbytes;
    }
    const std::uint32_t pbytes = (bpp + 7) / 8;
    // A packet covers at most 128 pixels and has a header byte, so a run-length picture of 12,800
    // pixels needs at least 100 bytes. The n / 128 test below applies that before the allocation.
    const std::size_t n = std::size_t(w) * h;
    // Each pixel needs at least one input byte (raw or in a run), which bounds the work.
    if (pos > d.size() || (!rle && std::uint64_t(n) * pbytes > d.size() - pos) || (rle && n / 128 > d.size() - pos))
        return err(bad(F, "truncated pixel data"));
    DecodedImage out{w, h, ColorType::Rgba8, std::vector<std::uint8_t>(n * 4)};
    auto to_rgba = [&](const std::uint8_t* p, std::uint32_t bytes, std::uint8_t* o, bool mapped) -> bool {
        if (mapped) {
            std::uint32_t i = p[0];
            // Indices count from cmap_first: with first 16 and length 4, only 16 to 19 are valid.
            // The lower bound is tested first because the unsigned subtraction would wrap.
            if (i < cmap_first || i - cmap_first >= cmap_len) return false;
            return [&](const std::uint8_t* c) {
                if (cbytes == 2) {
                    // Two-byte entries hold five bits each of red, green and blue. The top bit is
                    // ignored and the colour is opaque.
                    std::uint32_t v = c[0] | c[1] << 8;
                    o[0] = std::uint8_t(((v >> 10) & 31) * 255 / 31); o[1] = std::uint8_t(((v >> 5) & 31) * 255 / 31);
                    o[2] = std::uint8_t((v & 31) * 255 / 31); o[3] = 255;
                } else {
                    o[0] = c[2]; o[1] = c[1]; o[2] = c[0]; o[3] = cbytes == 4 ? c[3] : 255;
                }
                return true;
            }(&cmap[std::size_t(i - cmap_first) * cbytes]);
        }
        if (base == 3) {
            o[0] = o[1] = o[2] = p[0];
            // The second byte of a 16-bit grey pixel is its alpha.
            o[3] = bytes == 2 ? p[1] : 255;
        } else if (bytes == 2) {
            std::uint32_t v = p[0] | p[1] << 8;
            o[0] = std::uint8_t(((v >> 10) & 31) * 255 / 31); o[1] = std::uint8_t(((v >> 5) & 31) * 255 / 31);
            o[2] = std::uint8_t((v & 31) * 255 / 31); o[3] = 255;
        } else {
            o[0] = p[2]; o[1] = p[1]; o[2] = p[0]; o[3] = bytes == 4 ? p[3] : 255;
        }
        return true;
    };
    std::size_t i = 0;
    // Without run-length coding each pass handles a packet of one literal pixel, so both forms
    // share this loop.
    while (i < n) {
        std::size_t count = 1;
        bool repeat = false;
        if (rle) {
            if (pos >= d.size()) return err(bad(F, "truncated pixel data"));
            std::uint8_t hdr = d[pos++];
            // Header 0x83 repeats the next pixel 4 times, while 0x03 announces 4 literal pixels.
            count = (hdr & 0x7F) + 1u;
            repeat = hdr & 0x80;
        }
        // The test on i cuts off a packet that runs past the last pixel. Packets may cross from
        // one row to the next.
        for (std::size_t k = 0; k < count && i < n; ++k, ++i) {
            // One check is enough for a repeated pixel, as pos does not move until the run is
            // over.
            if (!repeat || k == 0) {
                if (pos + pbytes > d.size()) return err(bad(F, "truncated pixel data"));
            }
            const std::uint8_t* p = d.data() + pos;
            if (!to_rgba(p, pbytes, &out.pixels[i * 4], base == 1)) return err(bad(F, "colour index out of range"));
            if (!repeat) pos += pbytes;
        }
        // The repeated pixel was stored once, so it is stepped over once, after the run.
        if (repeat) pos += pbytes;
    }
    // Origin: bottom-left unless bit 5 says top; right-to-left when bit 4 is set.
    const bool top = desc & 0x20, right = desc & 0x10;
    // Swaps rows in place from the outside in; with an odd height the middle row stays where it
    // is.
    if (!top)
        for (std::uint32_t y = 0; y < h / 2; ++y)
            std::swap_ranges(&out.pixels[std::size_t(y) * w * 4], &out.pixels[std::size_t(y + 1) * w * 4],
                             &out.pixels[std::size_t(h - 1 - y) * w * 4]);
    // Mirrors each row by swapping whole four-byte pixels, so the channel order is kept.
    if (right)
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w / 2; ++x)
                std::swap_ranges(&out.pixels[(std::size_t(y) * w + x) * 4], &out.pixels[(std::size_t(y) * w + x) * 4 + 4],
                                 &out.pixels[(std::size_t(y) * w + (w - 1 - x)) * 4]);
    return out;
}

ImageResult decode_farbfeld(Bytes d) {
    constexpr std::string_view F = "Farbfeld";
    // The size test also makes d.size() - 16 below a valid subtraction.
    if (d.size() < 16 || std::memcmp(d.data(), "farbfeld", 8) != 0) return err(bad(F, "bad header"));
    std::uint32_t w = be32(d, 8), h = be32(d, 12);
    if (!fits_budget(w, h, 8)) return err(image_error::limits());
    if (std::uint64_t(w) * h * 8 > d.size() - 16) return err(bad(F, "truncated pixel data"));
    DecodedImage out{w, h, ColorType::Rgba16, std::vector<std::uint8_t>(std::size_t(w) * h * 8)};
    for (std::size_t i = 0; i < out.pixels.size(); i += 2) {
        // Samples are stored high byte first and kept in the byte order of the machine, as Rgba16
        // is in the PNM decoder.
        std::uint16_t v = std::uint16_t(d[16 + i] << 8 | d[16 + i + 1]);
        std::memcpy(&out.pixels[i], &v, 2);
    }
    return out;
}

ImageResult decode_hdr(Bytes d) {
    constexpr std::string_view F = "HDR";
    // Header lines up to an empty line, then "-Y h +X w".
    std::size_t pos = 0;
    // Returns the next line without its newline and moves pos behind it. A last line with no
    // newline counts as missing, so false means a truncated header.
    auto line = [&](std::string& out) {
        std::size_t e = pos;
        while (e < d.size() && d[e] != '\n') ++e;
        if (e >= d.size()) return false;
        out.assign(reinterpret_cast<const char*>(d.data() + pos), e - pos);
        pos = e + 1;
        return true;
    };
    std::string l;
    if (!line(l) || (l.rfind("#?RADIANCE", 0) != 0 && l.rfind("#?RGBE", 0) != 0)) return err(bad(F, "bad signature"));
    for (;;) {
        if (!line(l)) return err(bad(F, "truncated header"));
        if (l.empty()) break;
        // The FORMAT line is optional, but if present it must name RGBE. Other header lines, such
        // as an exposure, are ignored.
        if (l.rfind("FORMAT=", 0) == 0 && l != "FORMAT=32-bit_rle_rgbe") return err(bad(F, "unsupported pixel format"));
    }
    if (!line(l)) return err(bad(F, "truncated header"));
    unsigned long long h = 0, w = 0;
    char ys = 0, xs = 0;
    // All four conversions must succeed, and the signs must be "-Y" and "+X": rows from the top,
    // pixels from the left.
    if (std::sscanf(l.c_str(), "%cY %llu %cX %llu", &ys, &h, &xs, &w) != 4 || ys != '-' || xs != '+')
        return err(bad(F, "unsupported orientation"));
    // The width limit is what the 15-bit width field of a run-length scanline can hold.
    if (!fits_budget(w, h, 12) || w > 0x7FFF) return err(image_error::limits());
    // The shortest scanline the data can hold: flat pixels below width 8, else
    // runs of at most 127 for each of the 4 channels. Nothing is allocated
    // for more rows than the file can fill.
    const std::uint64_t least = w < 8 ? w * 4 : 4 + 8 * ((w + 126) / 127);
    if (h * least > d.size() - pos) return err(bad(F, "truncated pixel data"));
    DecodedImage out{std::uint32_t(w), std::uint32_t(h), ColorType::Rgb32F, std::vector<std::uint8_t>(std::size_t(w * h * 12))};
    // One scanline of four-byte RGBE pixels, reused for every row.
    std::vector<std::uint8_t> scan(std::size_t(w) * 4);
    for (std::uint64_t y = 0; y < h; ++y) {
        if (pos + 4 > d.size()) return err(bad(F, "truncated pixel data"));
        // A coded scanline opens with 2, 2 and its width, so width 1000 gives 2, 2, 3, 232.
        // Anything else is read as flat pixels, and the choice is made anew for each row.
        if (w >= 8 && d[pos] == 2 && d[pos + 1] == 2 && ((std::uint32_t(d[pos + 2]) << 8) | d[pos + 3]) == w) {
            pos += 4;
            // The channels follow one another, each complete for the whole row, and are
            // interleaved in scan as they are read.
            for (int c = 0; c < 4; ++c) {
                std::uint64_t x = 0;
                while (x < w) {
                    if (pos >= d.size()) return err(bad(F, "truncated pixel data"));
                    std::uint32_t count = d[pos++];
                    // Counts above 128 are runs: 131 repeats the next byte 3 times. From 1 to 128
                    // they announce that many literal bytes, and 0 is refused. Neither kind may
                    // pass the end of the row.
                    if (count > 128) {
                        count -= 128;
                        if (count > w - x || pos >= d.size()) return err(bad(F, "bad run length"));
                        std::uint8_t v = d[pos++];
                        for (std::uint32_t k = 0; k < count; ++k) scan[(x++) * 4 + c] = v;
                    } else {
                        if (count == 0 || count > w - x || pos + count > d.size()) return err(bad(F, "bad run length"));
                        for (std::uint32_t k = 0; k < count; ++k) scan[(x++) * 4 + c] = d[pos++];
                    }
                }
            }
        } else {
            if (w * 4 > d.size() - pos) return err(bad(F, "truncated pixel data"));
            std::memcpy(scan.data(), d.data() + pos, std::size_t(w) * 4);
            pos += std::size_t(w) * 4;
        }
        for (std::uint64_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &scan[x * 4];
            float rgb[3] = {0, 0, 0};
            // An exponent byte of 0 means black, whatever the other three bytes hold.
            if (p[3]) {
                // The exponent is biased by 128, and 8 more turns the byte into a fraction. A
                // channel byte of 128 with exponent 129 gives 128.5 * 2^-7 = 1.00390625.
                float f = std::ldexp(1.0f, int(p[3]) - (128 + 8));
                for (int c = 0; c < 3; ++c) rgb[c] = (float(p[c]) + 0.5f) * f;
            }
            // Writes three floats, 12 bytes, in the byte order of the machine; values above 1 are
            // kept.
            std::memcpy(&out.pixels[(y * w + x) * 12], rgb, 12);
        }
    }
    return out;
}

}  // namespace vellora::media::images
