// Our own PSD composite decoder: the merged image of the image data section
// (raw, RLE or ZIP) as flattened 8-bit RGBA, for bitmap, greyscale, duotone
// (read as greyscale), indexed, RGB, CMYK and Lab at the depths each allows.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "libs/media/images/psd.h"

namespace vellora::media::images::psd {
namespace {

using Bytes = std::span<const std::uint8_t>;

MediaError fail(std::string_view what) { return MediaError::invalid_image(std::string(what)); }

std::uint64_t be(Bytes d, std::size_t o, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | d[o + std::size_t(i)];
    return v;
}

bool allowed(std::uint32_t mode, std::uint32_t depth) {
    switch (mode) {
        case 0: return depth == 1;
        case 1:
        case 8: return depth == 8 || depth == 16 || depth == 32;
        case 2: return depth == 8;
        case 3: return depth == 8 || depth == 16 || depth == 32;
        case 4:
        case 9: return depth == 8 || depth == 16;
    }
    return false;
}

// Bytes from a position on, a buffer at a time with positioned reads, so
// that several cursors can walk one reader.
class Cursor {
public:
    Cursor(ByteReader& r, std::uint64_t pos, std::size_t capacity = 65536) : r_(r), pos_(pos), buf_(capacity) {}
    void seek(std::uint64_t pos) {
        if (pos <= pos_ && pos_ - pos <= len_) {
            at_ = len_ - std::size_t(pos_ - pos);
            return;
        }
        pos_ = pos;
        at_ = len_ = 0;
    }
    bool read(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (at_ == len_ && !fill()) return false;
            const std::size_t k = std::min(n, len_ - at_);
            std::memcpy(out, buf_.data() + at_, k);
            at_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    // The buffered bytes (at most `most`), not consumed; empty at the end.
    Bytes peek(std::uint64_t most) {
        if (most == 0 || (at_ == len_ && !fill())) return {};
        return Bytes(buf_.data() + at_, std::size_t(std::min<std::uint64_t>(most, len_ - at_)));
    }
    void consume(std::size_t n) { at_ += n; }
    // As peek, consumed.
    Bytes chunk(std::uint64_t most) {
        Bytes b = peek(most);
        at_ += b.size();
        return b;
    }
    std::optional<std::uint64_t> number(int n) {
        std::uint8_t b[8];
        if (!read(b, std::size_t(n))) return std::nullopt;
        return be(Bytes(b, std::size_t(n)), 0, n);
    }

private:
    bool fill() {
        if (!r_.seek(pos_)) return false;
        auto got = r_.read_some(buf_.data(), buf_.size());
        if (!got || *got == 0) return false;
        pos_ += *got;
        at_ = 0;
        len_ = *got;
        return true;
    }
    ByteReader& r_;
    std::uint64_t pos_;
    std::vector<std::uint8_t> buf_;
    std::size_t at_ = 0, len_ = 0;
};

// PackBits rows of `in_len` bytes at the cursor into `out` (exactly out_len bytes).
// Whole runs are decoded from the cursor's buffer in place; only a run cut by
// the buffer's end is read through the cursor.
bool unpack_bits(Cursor& in, std::uint64_t in_len, std::uint8_t* out, std::size_t out_len) {
    std::uint64_t left = in_len;
    std::size_t o = 0;
    while (o < out_len) {
        const Bytes c = in.peek(left);
        if (c.empty()) return false;
        const std::uint8_t* p = c.data();
        const std::uint8_t* const end = p + c.size();
        while (o < out_len && p < end) {
            const std::int8_t h = std::int8_t(*p);
            if (h >= 0) {
                const std::size_t n = std::size_t(h) + 1;
                if (n > out_len - o) return false;
                if (n > std::size_t(end - p) - 1) break;
                std::memcpy(out + o, p + 1, n);
                p += 1 + n;
                o += n;
            } else if (h != -128) {
                const std::size_t n = std::size_t(1 - h);
                if (n > out_len - o) return false;
                if (end - p < 2) break;
                std::memset(out + o, p[1], n);
                p += 2;
                o += n;
            } else {
                ++p;
            }
        }
        const std::size_t used = std::size_t(p - c.data());
        in.consume(used);
        left -= used;
        if (o == out_len || p == end) continue;
        // A run whose bytes go past the buffer.
        std::uint8_t head;
        if (!in.read(&head, 1)) return false;
        --left;
        const std::int8_t h = std::int8_t(head);
        if (h >= 0) {
            const std::size_t n = std::size_t(h) + 1;
            if (n > left) return false;
            if (!in.read(out + o, n)) return false;
            left -= n;
            o += n;
        } else {  // a repeat (no-ops are never cut)
            if (left == 0) return false;
            std::uint8_t v;
            if (!in.read(&v, 1)) return false;
            --left;
            std::memset(out + o, v, std::size_t(1 - h));
            o += std::size_t(1 - h);
        }
    }
    return true;
}

// Deflate data of at most in_len bytes at the cursor, until `out` is full.
bool inflate_all(Cursor& in, std::uint64_t in_len, std::uint8_t* out, std::size_t out_len) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_out = out;
    zs.avail_out = uInt(out_len);
    std::uint64_t left = std::min<std::uint64_t>(in_len, 0xFFFFFFFFu);
    bool failed = false;
    while (zs.avail_out > 0) {
        if (zs.avail_in == 0) {
            Bytes c = in.chunk(left);
            if (c.empty()) break;
            left -= c.size();
            zs.next_in = const_cast<Bytef*>(c.data());
            zs.avail_in = uInt(c.size());
        }
        int st = inflate(&zs, Z_NO_FLUSH);
        if (st == Z_STREAM_END) break;
        if (st != Z_OK && st != Z_BUF_ERROR) {
            failed = true;
            break;
        }
    }
    bool ok = !failed && zs.avail_out == 0;
    inflateEnd(&zs);
    return ok;
}

// One row of RGBA from its channels' rows (grey: the one row thrice);
// opaque without a transparency row.
void interleave(std::uint8_t* o, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                const std::uint8_t* a, std::size_t width) {
    // A pixel's bytes are gathered before it is stored, as one store.
    if (a) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t px[4] = {r[x], g[x], b[x], a[x]};
            std::memcpy(o + x * 4, px, 4);
        }
    } else {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t px[4] = {r[x], g[x], b[x], 255};
            std::memcpy(o + x * 4, px, 4);
        }
    }
}

float lab_f_inv(float t) { return t > 6.0f / 29 ? t * t * t : 3 * (6.0f / 29) * (6.0f / 29) * (t - 4.0f / 29); }
std::uint8_t srgb(float c) {
    c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
    c = std::fmin(1.0f, std::fmax(0.0f, c));
    return std::uint8_t(c * 255 + 0.5f);
}

// The layer and mask section (without its length), read where it lies: a
// negative layer count, in the layer info or, for 16- and 32-bit documents,
// in its "Lr16" or "Lr32" block, marks the first extra channel of the
// composite as its transparency. Only the few fields on that path are read;
// the layers' own data is passed by its lengths.
bool has_merged_alpha(ByteReader& r, std::uint64_t base, std::uint64_t size, int w) {
    std::uint8_t b[16];
    auto get = [&](std::uint64_t o, std::size_t n) { return r.seek(base + o) && r.read_exact(b, n); };
    auto num = [&](std::uint64_t o, int n) -> std::optional<std::uint64_t> {
        if (!get(o, std::size_t(n))) return std::nullopt;
        return be(Bytes(b, std::size_t(n)), 0, n);
    };
    if (size < std::uint64_t(w)) return false;
    const auto info = num(0, w);
    if (!info) return false;
    if (*info >= 2 && size >= std::uint64_t(w) + 2) {
        const auto count = num(std::uint64_t(w), 2);
        return count && std::int16_t(std::uint16_t(*count)) < 0;
    }
    if (*info > size - std::uint64_t(w)) return false;
    std::uint64_t at = std::uint64_t(w) + *info;
    if (size < at + 4) return false;
    const auto mask = num(at, 4);
    if (!mask || *mask > size - at - 4) return false;
    at += 4 + *mask;
    while (size >= at + 12) {
        if (!get(at, 8)) return false;
        const bool sig = std::memcmp(b, "8BIM", 4) == 0 || std::memcmp(b, "8B64", 4) == 0;
        if (!sig) return false;
        const bool layers = std::memcmp(b + 4, "Lr16", 4) == 0 || std::memcmp(b + 4, "Lr32", 4) == 0;
        const int lw = w == 8 && layers ? 8 : 4;
        if (size < at + 8 + std::uint64_t(lw)) return false;
        const auto len = num(at + 8, lw);
        if (!len) return false;
        at += 8 + std::uint64_t(lw);
        if (*len > size - at) return false;
        if (layers) {
            if (*len < 2) return false;
            const auto count = num(at, 2);
            return count && std::int16_t(std::uint16_t(*count)) < 0;
        }
        // Writers pad a block to 2 or 4 bytes, or not at all: the next one
        // begins where its signature does.
        std::uint64_t next = at + *len;
        for (std::uint64_t pad = 0; pad < 4 && next + pad + 2 <= size; ++pad) {
            if (!get(next + pad, 2)) return false;
            if (b[0] == '8' && b[1] == 'B') {
                next += pad;
                break;
            }
        }
        at = next;
    }
    return false;
}

}  // namespace

ImageResult decode_composite(Bytes d) {
    MemReader r(d);
    return decode_composite(r, d.size());
}

// The document is read by its sections where they lie: the layer data
// (most of a layered file) is passed by its length, and the image data is
// read as the rows are made.
ImageResult decode_composite(ByteReader& r, std::uint64_t size) {
    std::uint8_t head[26];
    if (size < 26 || !r.seek(0) || !r.read_exact(head, 26) || std::memcmp(head, "8BPS", 4) != 0)
        return err(fail("invalid PSD signature"));
    const Bytes h(head, 26);
    const std::uint32_t version = std::uint32_t(be(h, 4, 2));
    if (version != 1 && version != 2) return err(fail("invalid PSD version"));
    const std::uint32_t channels = std::uint32_t(be(h, 12, 2));
    const std::uint32_t height = std::uint32_t(be(h, 14, 4)), width = std::uint32_t(be(h, 18, 4));
    const std::uint32_t depth = std::uint32_t(be(h, 22, 2)), mode = std::uint32_t(be(h, 24, 2));
    if (channels < 1 || channels > 56) return err(fail("invalid channel count"));
    if (!allowed(mode, depth)) return err(fail("unsupported colour mode and depth"));
    const std::uint32_t need = mode == 3 ? 3 : mode == 4 ? 4 : mode == 9 ? 3 : 1;
    if (channels < need) return err(fail("too few channels for the colour mode"));
    // The composite is sized before anything is decoded.
    if (!fits_budget(width, height, 4)) return err(image_error::limits());

    Cursor in(r, 26);
    std::uint64_t pos = 26;
    if (size < pos + 4) return err(fail("unexpected end of file"));
    const auto mode_len = in.number(4);
    if (!mode_len) return err(fail("unexpected end of file"));
    pos += 4;
    if (*mode_len > size - pos) return err(fail("unexpected end of file"));
    // Only an indexed document's colour table is read from the colour data.
    std::vector<std::uint8_t> palette;
    if (mode == 2) {
        if (*mode_len < 768) return err(fail("missing colour table"));
        palette.resize(768);
        if (!in.read(palette.data(), palette.size())) return err(fail("unexpected end of file"));
    }
    pos += *mode_len;
    bool merged_alpha = false;
    for (int section = 0; section < 2; ++section) {
        int w = section == 1 && version == 2 ? 8 : 4;
        if (size < pos + std::uint64_t(w)) return err(fail("unexpected end of file"));
        in.seek(pos);
        const auto len = in.number(w);
        if (!len) return err(fail("unexpected end of file"));
        pos += std::uint64_t(w);
        if (*len > size - pos) return err(fail("unexpected end of file"));
        if (section == 1) merged_alpha = has_merged_alpha(r, pos, *len, w);
        pos += *len;
    }
    if (size < pos + 2) return err(fail("unexpected end of file"));
    in.seek(pos);
    const auto compression_field = in.number(2);
    if (!compression_field) return err(fail("unexpected end of file"));
    const std::uint32_t compression = std::uint32_t(*compression_field);
    pos += 2;

    const std::uint64_t row_bytes = depth == 1 ? (std::uint64_t(width) + 7) / 8 : std::uint64_t(width) * (depth / 8);
    const std::uint64_t plane = row_bytes * height;
    const std::uint32_t used = std::min<std::uint32_t>(channels, need + 1);  // colour channels plus alpha
    if (plane > kDecodeBudget / channels) return err(image_error::limits());
    const std::uint64_t rest = size - pos;
    const int cw = version == 2 ? 4 : 2;
    const std::uint64_t rows = std::uint64_t(channels) * height;
    // Where each used channel's RLE rows begin, past the counts.
    std::uint64_t channel_at[5] = {};
    // Nothing is allocated for pixels the data left in the file cannot fill,
    // so a header that declares a huge image costs no memory.
    switch (compression) {
        case 0:
            if (plane * used > rest) return err(fail("unexpected end of image data"));
            break;
        case 1: {
            if (rows * cw > rest) return err(fail("unexpected end of image data"));
            // A PackBits pair gives at most 128 bytes: each row's count must allow its width.
            const std::uint64_t least = (row_bytes + 127) / 128 * 2;
            std::uint64_t total = 0;
            Cursor counts(r, pos);
            for (std::uint64_t rrow = 0; rrow < rows; ++rrow) {
                if (rrow % height == 0 && rrow / height < used) channel_at[rrow / height] = total;
                const auto n = counts.number(cw);
                if (!n) return err(fail("unexpected end of image data"));
                if (rrow / height < used && *n < least) return err(fail("invalid RLE data"));
                total += *n;
            }
            if (total > rest - rows * cw) return err(fail("unexpected end of image data"));
            break;
        }
        case 2:
        case 3:
            // Deflate expands at most 1032 times.
            if (plane * channels / 1032 > rest) return err(fail("invalid ZIP data"));
            break;
        default: return err(fail("unknown compression"));
    }
    const std::uint64_t n = std::uint64_t(width) * height;
    // An extra channel is the composite's transparency only where the layer
    // count says so; otherwise it is a saved selection or mask.
    const bool alpha = channels > need && merged_alpha;
    // Unpacked planes are held beside the composite: 8-bit grey and RGB RLE
    // rows go straight into it, raw planes are read a row at a time.
    const bool rows_direct = compression == 1 && depth == 8 && (mode == 1 || mode == 3 || mode == 8);
    if (compression != 0 && !rows_direct && !fits_budget(plane, compression == 1 ? used : channels, 1))
        return err(image_error::limits());
    DecodedImage out{width, height, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(n * 4))};
    if (rows_direct) {
        // 8-bit grey and RGB: row y of each used channel is unpacked, each
        // channel by its own cursors, and the picture's row y made from them
        // in one pass, so no plane is held beside it.
        const std::size_t wd = width, rb = std::size_t(row_bytes);
        std::vector<std::uint8_t> lines(rb * used);
        std::vector<Cursor> counts, data;
        std::uint64_t at[4] = {};
        // A channel's counts need no more buffer than they fill.
        const std::size_t count_buffer = std::size_t(std::min<std::uint64_t>(65536, std::uint64_t(height) * cw));
        counts.reserve(used);
        data.reserve(used);
        for (std::uint32_t c = 0; c < used; ++c) {
            at[c] = pos + rows * cw + channel_at[c];
            counts.emplace_back(r, pos + std::uint64_t(c) * height * cw, count_buffer);
            data.emplace_back(r, at[c]);
        }
        const std::uint8_t* const l0 = lines.data();
        const std::uint8_t* const l1 = need == 1 ? l0 : l0 + rb;
        const std::uint8_t* const l2 = need == 1 ? l0 : l0 + 2 * rb;
        const std::uint8_t* const la = alpha ? l0 + rb * need : nullptr;
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint32_t c = 0; c < used; ++c) {
                const auto len = counts[c].number(cw);
                if (!len) return err(fail("unexpected end of image data"));
                data[c].seek(at[c]);
                if (!unpack_bits(data[c], *len, lines.data() + c * rb, rb)) return err(fail("invalid RLE data"));
                at[c] += *len;
            }
            interleave(out.pixels.data() + y * wd * 4, l0, l1, l2, la, wd);
        }
        return out;
    }

    // Pixels [first, first + count) from planes `stride` bytes apart (whole
    // planes, or one row of each).
    auto emit = [&](const std::uint8_t* planar, std::uint64_t stride, std::uint64_t first, std::uint64_t count) {
        auto sample = [&](std::uint32_t c, std::uint64_t i) -> std::uint8_t {
            const std::uint8_t* p = planar + c * stride;
            if (depth == 8) return p[i];
            if (depth == 16) return p[i * 2];
            std::uint32_t bits = std::uint32_t(be(Bytes(p, std::size_t(stride)), std::size_t(i * 4), 4));
            float f;
            std::memcpy(&f, &bits, 4);
            if (!(f > 0)) return 0;
            return std::uint8_t(std::fmin(f, 1.0f) * 255 + 0.5f);
        };
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint8_t* o = &out.pixels[(first + i) * 4];
            o[3] = alpha && mode != 0 && mode != 2 ? sample(need, i) : 255;
            switch (mode) {
                case 0: {
                    std::uint64_t y = i / width, x = i % width;
                    bool black = (planar[y * row_bytes + x / 8] >> (7 - x % 8)) & 1;
                    o[0] = o[1] = o[2] = black ? 0 : 255;
                    break;
                }
                case 1:
                case 8: o[0] = o[1] = o[2] = sample(0, i); break;
                case 2: {
                    std::uint8_t k = planar[i];
                    o[0] = palette[k];
                    o[1] = palette[256 + k];
                    o[2] = palette[512 + k];
                    break;
                }
                case 3: o[0] = sample(0, i); o[1] = sample(1, i); o[2] = sample(2, i); break;
                case 4: {
                    // Stored inverted: 255 is no ink.
                    std::uint32_t k = sample(3, i);
                    o[0] = std::uint8_t(sample(0, i) * k / 255);
                    o[1] = std::uint8_t(sample(1, i) * k / 255);
                    o[2] = std::uint8_t(sample(2, i) * k / 255);
                    break;
                }
                case 9: {
                    float L = sample(0, i) * 100.0f / 255, a = float(sample(1, i)) - 128, b = float(sample(2, i)) - 128;
                    float fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
                    float X = 0.95047f * lab_f_inv(fx), Y = lab_f_inv(fy), Z = 1.08883f * lab_f_inv(fz);
                    o[0] = srgb(3.2406f * X - 1.5372f * Y - 0.4986f * Z);
                    o[1] = srgb(-0.9689f * X + 1.8758f * Y + 0.0415f * Z);
                    o[2] = srgb(0.0557f * X - 0.2040f * Y + 1.0570f * Z);
                    break;
                }
            }
        }
    };

    if (compression == 0) {
        // Raw planes: one row of each used channel at a time, each channel
        // read by its own cursor.
        std::vector<std::uint8_t> group(static_cast<std::size_t>(row_bytes * used));
        std::vector<Cursor> planes;
        planes.reserve(used);
        for (std::uint32_t c = 0; c < used; ++c) planes.emplace_back(r, pos + c * plane);
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint32_t c = 0; c < used; ++c)
                if (!planes[c].read(group.data() + c * row_bytes, std::size_t(row_bytes)))
                    return err(fail("unexpected end of image data"));
            emit(group.data(), row_bytes, y * width, width);
        }
        return out;
    }
    // The others are unpacked once.
    std::vector<std::uint8_t> owned;
    if (compression == 1) {
        owned.resize(std::size_t(plane * used));
        Cursor counts(r, pos), data(r, pos + rows * cw);
        std::uint64_t at = rows * cw;
        for (std::uint64_t rrow = 0; rrow < rows; ++rrow) {
            const auto len = counts.number(cw);
            if (!len || *len > rest - at) return err(fail("unexpected end of image data"));
            if (rrow / height < used) {
                data.seek(pos + at);
                if (!unpack_bits(data, *len, owned.data() + rrow * row_bytes, std::size_t(row_bytes)))
                    return err(fail("invalid RLE data"));
            }
            at += *len;
        }
    } else {
        owned.resize(std::size_t(plane * channels));
        std::uint8_t* all = owned.data();
        Cursor data(r, pos);
        if (!inflate_all(data, rest, all, owned.size())) return err(fail("invalid ZIP data"));
        if (compression == 3) {
            std::vector<std::uint8_t> tmp(depth == 32 ? std::size_t(row_bytes) : 0);
            for (std::uint64_t rrow = 0; rrow < std::uint64_t(channels) * height; ++rrow) {
                std::uint8_t* p = all + rrow * row_bytes;
                if (depth == 8) {
                    for (std::uint64_t x = 1; x < row_bytes; ++x) p[x] = std::uint8_t(p[x] + p[x - 1]);
                } else if (depth == 16) {
                    for (std::uint64_t x = 1; x < width; ++x) {
                        std::uint16_t prev = std::uint16_t(p[(x - 1) * 2] << 8 | p[(x - 1) * 2 + 1]);
                        std::uint16_t cur = std::uint16_t(p[x * 2] << 8 | p[x * 2 + 1]);
                        cur = std::uint16_t(cur + prev);
                        p[x * 2] = std::uint8_t(cur >> 8);
                        p[x * 2 + 1] = std::uint8_t(cur);
                    }
                } else if (depth == 32) {
                    for (std::uint64_t x = 1; x < row_bytes; ++x) p[x] = std::uint8_t(p[x] + p[x - 1]);
                    std::copy(p, p + row_bytes, tmp.begin());
                    for (std::uint64_t x = 0; x < width; ++x)
                        for (int b = 0; b < 4; ++b) p[x * 4 + std::uint64_t(b)] = tmp[std::uint64_t(b) * width + x];
                }
            }
        }
    }
    emit(owned.data(), plane, 0, n);
    return out;
}

}  // namespace vellora::media::images::psd
