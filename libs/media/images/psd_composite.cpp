// Our own PSD composite decoder: the merged image of the image data section
// (raw, RLE or ZIP) as flattened 8-bit RGBA, for bitmap, greyscale, duotone
// (read as greyscale), indexed, RGB, CMYK and Lab at the depths each allows.
#include <zlib.h>

#include <cmath>
#include <cstring>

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

// PackBits rows into `out` (exactly out_len bytes).
bool unpack_bits(Bytes in, std::uint8_t* out, std::size_t out_len) {
    std::size_t i = 0, o = 0;
    while (o < out_len) {
        if (i >= in.size()) return false;
        std::int8_t h = std::int8_t(in[i++]);
        if (h >= 0) {
            std::size_t n = std::size_t(h) + 1;
            if (n > in.size() - i || n > out_len - o) return false;
            std::memcpy(out + o, in.data() + i, n);
            i += n;
            o += n;
        } else if (h != -128) {
            std::size_t n = std::size_t(1 - h);
            if (i >= in.size() || n > out_len - o) return false;
            std::memset(out + o, in[i++], n);
            o += n;
        }
    }
    return true;
}

bool inflate_all(Bytes in, std::uint8_t* out, std::size_t out_len) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(std::min<std::size_t>(in.size(), 0xFFFFFFFFu));
    zs.next_out = out;
    zs.avail_out = uInt(out_len);
    int st = inflate(&zs, Z_FINISH);
    bool ok = (st == Z_STREAM_END || st == Z_OK || st == Z_BUF_ERROR) && zs.avail_out == 0;
    inflateEnd(&zs);
    return ok;
}

float lab_f_inv(float t) { return t > 6.0f / 29 ? t * t * t : 3 * (6.0f / 29) * (6.0f / 29) * (t - 4.0f / 29); }
std::uint8_t srgb(float c) {
    c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
    c = std::fmin(1.0f, std::fmax(0.0f, c));
    return std::uint8_t(c * 255 + 0.5f);
}

// The layer and mask section (without its length): a negative layer count,
// in the layer info or, for 16- and 32-bit documents, in its "Lr16" or "Lr32"
// block, marks the first extra channel of the composite as its transparency.
bool has_merged_alpha(Bytes section, int w) {
    if (section.size() < std::size_t(w)) return false;
    const std::uint64_t info = be(section, 0, w);
    if (info >= 2 && section.size() >= std::size_t(w) + 2)
        return std::int16_t(std::uint16_t(be(section, std::size_t(w), 2))) < 0;
    if (info > section.size() - std::size_t(w)) return false;
    std::size_t at = std::size_t(w) + std::size_t(info);
    if (section.size() < at + 4) return false;
    const std::uint64_t mask = be(section, at, 4);
    if (mask > section.size() - at - 4) return false;
    at += 4 + std::size_t(mask);
    while (section.size() >= at + 12) {
        const bool sig = std::memcmp(section.data() + at, "8BIM", 4) == 0 || std::memcmp(section.data() + at, "8B64", 4) == 0;
        if (!sig) return false;
        const bool layers = std::memcmp(section.data() + at + 4, "Lr16", 4) == 0 ||
                            std::memcmp(section.data() + at + 4, "Lr32", 4) == 0;
        const int lw = w == 8 && layers ? 8 : 4;
        if (section.size() < at + 8 + std::size_t(lw)) return false;
        const std::uint64_t len = be(section, at + 8, lw);
        at += 8 + std::size_t(lw);
        if (len > section.size() - at) return false;
        if (layers) return len >= 2 && std::int16_t(std::uint16_t(be(section, at, 2))) < 0;
        // Writers pad a block to 2 or 4 bytes, or not at all: the next one
        // begins where its signature does.
        std::size_t next = at + std::size_t(len);
        for (std::size_t pad = 0; pad < 4 && next + pad + 2 <= section.size(); ++pad)
            if (section[next + pad] == '8' && section[next + pad + 1] == 'B') {
                next += pad;
                break;
            }
        at = next;
    }
    return false;
}

}  // namespace

ImageResult decode_composite(Bytes d) {
    if (d.size() < 26 || std::memcmp(d.data(), "8BPS", 4) != 0) return err(fail("invalid PSD signature"));
    const std::uint32_t version = std::uint32_t(be(d, 4, 2));
    if (version != 1 && version != 2) return err(fail("invalid PSD version"));
    const std::uint32_t channels = std::uint32_t(be(d, 12, 2));
    const std::uint32_t height = std::uint32_t(be(d, 14, 4)), width = std::uint32_t(be(d, 18, 4));
    const std::uint32_t depth = std::uint32_t(be(d, 22, 2)), mode = std::uint32_t(be(d, 24, 2));
    if (channels < 1 || channels > 56) return err(fail("invalid channel count"));
    if (!allowed(mode, depth)) return err(fail("unsupported colour mode and depth"));
    const std::uint32_t need = mode == 3 ? 3 : mode == 4 ? 4 : mode == 9 ? 3 : 1;
    if (channels < need) return err(fail("too few channels for the colour mode"));
    // The composite is sized before anything is decoded.
    if (!fits_budget(width, height, 4)) return err(image_error::limits());

    std::size_t pos = 26;
    if (d.size() < pos + 4) return err(fail("unexpected end of file"));
    const std::uint64_t mode_len = be(d, pos, 4);
    pos += 4;
    if (mode_len > d.size() - pos) return err(fail("unexpected end of file"));
    Bytes palette = d.subspan(pos, std::size_t(mode_len));
    if (mode == 2 && palette.size() < 768) return err(fail("missing colour table"));
    pos += std::size_t(mode_len);
    bool merged_alpha = false;
    for (int section = 0; section < 2; ++section) {
        int w = section == 1 && version == 2 ? 8 : 4;
        if (d.size() < pos + std::size_t(w)) return err(fail("unexpected end of file"));
        std::uint64_t len = be(d, pos, w);
        pos += std::size_t(w);
        if (len > d.size() - pos) return err(fail("unexpected end of file"));
        if (section == 1) merged_alpha = has_merged_alpha(d.subspan(pos, std::size_t(len)), w);
        pos += std::size_t(len);
    }
    if (d.size() < pos + 2) return err(fail("unexpected end of file"));
    const std::uint32_t compression = std::uint32_t(be(d, pos, 2));
    pos += 2;

    const std::uint64_t row_bytes = depth == 1 ? (std::uint64_t(width) + 7) / 8 : std::uint64_t(width) * (depth / 8);
    const std::uint64_t plane = row_bytes * height;
    const std::uint32_t used = std::min<std::uint32_t>(channels, need + 1);  // colour channels plus alpha
    if (plane > kDecodeBudget / channels) return err(image_error::limits());
    Bytes rest = d.subspan(pos);
    // Nothing is allocated for pixels the data left in the file cannot fill,
    // so a header that declares a huge image costs no memory.
    switch (compression) {
        case 0:
            if (plane * used > rest.size()) return err(fail("unexpected end of image data"));
            break;
        case 1: {
            const int cw = version == 2 ? 4 : 2;
            const std::uint64_t rows = std::uint64_t(channels) * height;
            if (rows * cw > rest.size()) return err(fail("unexpected end of image data"));
            // A PackBits pair gives at most 128 bytes: each row's count must allow its width.
            const std::uint64_t least = (row_bytes + 127) / 128 * 2;
            std::uint64_t total = 0;
            for (std::uint64_t rrow = 0; rrow < rows; ++rrow) {
                std::uint64_t n = be(rest, std::size_t(rrow * cw), cw);
                if (rrow / height < used && n < least) return err(fail("invalid RLE data"));
                total += n;
            }
            if (total > rest.size() - rows * cw) return err(fail("unexpected end of image data"));
            break;
        }
        case 2:
        case 3:
            // Deflate expands at most 1032 times.
            if (plane * channels / 1032 > rest.size()) return err(fail("invalid ZIP data"));
            break;
        default: return err(fail("unknown compression"));
    }
    const std::uint64_t n = std::uint64_t(width) * height;
    // An extra channel is the composite's transparency only where the layer
    // count says so; otherwise it is a saved selection or mask.
    const bool alpha = channels > need && merged_alpha;
    // Unpacked planes are held beside the composite: 8-bit grey and RGB RLE
    // rows go straight into it, raw planes are read in the file.
    const bool rows_direct = compression == 1 && depth == 8 && (mode == 1 || mode == 3 || mode == 8);
    if (compression != 0 && !rows_direct && !fits_budget(plane, compression == 1 ? used : channels, 1))
        return err(image_error::limits());
    DecodedImage out{width, height, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(n * 4))};
    if (rows_direct) {
        // 8-bit grey and RGB: each unpacked row goes straight to its slots in
        // the picture, so no plane is held beside it.
        const int cw = version == 2 ? 4 : 2;
        const std::uint64_t rows = std::uint64_t(channels) * height;
        std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
        std::size_t at = std::size_t(rows * cw);
        for (std::uint64_t rrow = 0; rrow < rows; ++rrow) {
            const std::uint64_t len = be(rest, std::size_t(rrow * cw), cw);
            if (len > rest.size() - at) return err(fail("unexpected end of image data"));
            const std::uint64_t c = rrow / height;
            if (c < used) {
                if (!unpack_bits(rest.subspan(at, std::size_t(len)), row.data(), row.size()))
                    return err(fail("invalid RLE data"));
                std::uint8_t* o = out.pixels.data() + (rrow % height) * width * 4;
                if (c == need) {
                    for (std::uint64_t x = 0; x < width; ++x) o[x * 4 + 3] = row[x];
                } else if (need == 1) {
                    for (std::uint64_t x = 0; x < width; ++x) o[x * 4] = o[x * 4 + 1] = o[x * 4 + 2] = row[x];
                } else {
                    for (std::uint64_t x = 0; x < width; ++x) o[x * 4 + c] = row[x];
                }
            }
            at += std::size_t(len);
        }
        if (!alpha)
            for (std::uint64_t i = 0; i < n; ++i) out.pixels[i * 4 + 3] = 255;
        return out;
    }
    // The planes: raw data is read where it lies in the file; the others are
    // unpacked once.
    std::vector<std::uint8_t> owned;
    const std::uint8_t* planar = rest.data();
    switch (compression) {
        case 0: break;
        case 1: {
            owned.resize(std::size_t(plane * used));
            const int cw = version == 2 ? 4 : 2;
            const std::uint64_t rows = std::uint64_t(channels) * height;
            std::size_t at = std::size_t(rows * cw);
            for (std::uint64_t rrow = 0; rrow < rows; ++rrow) {
                std::uint64_t len = be(rest, std::size_t(rrow * cw), cw);
                if (len > rest.size() - at) return err(fail("unexpected end of image data"));
                if (rrow / height < used &&
                    !unpack_bits(rest.subspan(at, std::size_t(len)), owned.data() + rrow * row_bytes, std::size_t(row_bytes)))
                    return err(fail("invalid RLE data"));
                at += std::size_t(len);
            }
            planar = owned.data();
            break;
        }
        case 2:
        case 3: {
            owned.resize(std::size_t(plane * channels));
            std::uint8_t* all = owned.data();
            if (!inflate_all(rest, all, owned.size())) return err(fail("invalid ZIP data"));
            if (compression == 3) {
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
                        std::vector<std::uint8_t> tmp(p, p + row_bytes);
                        for (std::uint64_t x = 0; x < width; ++x)
                            for (int b = 0; b < 4; ++b) p[x * 4 + std::uint64_t(b)] = tmp[std::uint64_t(b) * width + x];
                    }
                }
            }
            planar = owned.data();
            break;
        }
    }

    auto sample = [&](std::uint32_t c, std::uint64_t i) -> std::uint8_t {
        const std::uint8_t* p = planar + c * plane;
        if (depth == 8) return p[i];
        if (depth == 16) return p[i * 2];
        std::uint32_t bits = std::uint32_t(be(Bytes(p, std::size_t(plane)), std::size_t(i * 4), 4));
        float f;
        std::memcpy(&f, &bits, 4);
        if (!(f > 0)) return 0;
        return std::uint8_t(std::fmin(f, 1.0f) * 255 + 0.5f);
    };
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t* o = &out.pixels[i * 4];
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
    return out;
}

}  // namespace vellora::media::images::psd
