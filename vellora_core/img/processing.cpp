/*
 * Scales, turns and encodes decoded pictures, for thumbnails and for image conversion. The
 * resampling, turning and encoding helpers work on tightly packed 8-bit RGBA, so other layouts are
 * expanded first; only an RGB picture being shrunk is averaged straight from its three-byte
 * pixels. A thumbnail is scaled first and turned afterwards by encode_thumbnail, which is why the
 * scaling functions take `turned`. convert_image is a separate path from encoded bytes to an exact
 * target size. Exceptions raised in the steps run under run_guarded are turned into errors.
 */
#include "vellora_core/img/processing.h"

#include <libdeflate.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/log.h"
#include "libs/media/guard.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/encode.h"
#include "libs/media/images/webp.h"
#include "platform/decode_budget.h"
#include "platform/scaled_decode.h"
#include "vellora_core/media/image_open.h"

namespace vellora::core::img::processing {
namespace {

namespace lib = ::vellora::media;

constexpr std::string_view kProcessingTarget = "vellora_core::img::processing";

Error invalid_image_data() { return Error::with_text(ErrorKind::InvalidImage, "Invalid image data"); }
// The text serves as the message, and its quoted form as the debug text.
Error processing_image_error(std::string text) { return Error::wrap(ErrorKind::Image, text, debug_quote(text)); }

// PNG stores its numbers with the highest byte first: 0x01020304 is written as 01 02 03 04.
void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, but the
// checksum covers type and data, so `start` is taken after the length is written. An empty chunk
// still gets a checksum over its four type bytes.
void png_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t n) {
    put_be32(out, std::uint32_t(n));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (n) out.insert(out.end(), data, data + n);
    put_be32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// nearest to a + b - c. For 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and 20
// is returned. Ties must be settled in the order a, b, c, because a PNG decoder repeats the same
// choice.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return std::uint8_t(a);
    if (pb <= pc) return std::uint8_t(b);
    return std::uint8_t(c);
}

// Row `row` filtered with filter type `f` (0..4) into `out` (after the type byte).
void filter_row(int f, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        // Stepping back `bpp` bytes reaches the same channel of the pixel to the left. Neighbours
        // outside the picture count as 0, as the PNG format requires.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prev ? prev[i] : 0;
        const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
        int pred = 0;
        switch (f) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = paeth(a, b, c); break;
            default: pred = 0;
        }
        // The difference wraps modulo 256, so 5 - 10 is stored as 251 and the decoder's addition
        // restores 5. The neighbours are read from the unfiltered rows, so `out` must not overlap
        // `row`.
        out[i] = std::uint8_t(row[i] - pred);
    }
}

// Our own PNG writer: each filter strategy (the five fixed filters and the
// per-row minimum-sum choice), DEFLATE by libdeflate at its strongest level,
// no ancillary chunks; the smallest file wins.
Bytes optimised_png(const DecodedImage& rgba) {
    // If every alpha value is 255, the alpha channel is dropped and a pixel takes three bytes
    // instead of four. The scan stops at the first value that is not 255.
    bool opaque = true;
    for (std::size_t i = 3; i < rgba.pixels.size() && opaque; i += 4) opaque = rgba.pixels[i] == 255;
    const std::size_t bpp = opaque ? 3 : 4;
    const std::size_t stride = std::size_t(rgba.width) * bpp;
    std::vector<std::uint8_t> raw(stride * rgba.height);
    for (std::size_t p = 0, o = 0; p < std::size_t(rgba.width) * rgba.height; ++p, o += bpp)
        std::memcpy(&raw[o], &rgba.pixels[p * 4], bpp);

    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> comp(libdeflate_alloc_compressor(12),
                                                                                 libdeflate_free_compressor);
    // An empty result means that no PNG was made; convert_image then keeps the plain encoding.
    if (!comp) return {};
    Bytes best;
    // Each filtered row is one byte longer than the raw row, for the filter type in front.
    std::vector<std::uint8_t> filtered((stride + 1) * rgba.height);
    std::vector<std::uint8_t> trial(stride);
    for (int strategy = 0; strategy <= 5; ++strategy) {
        for (std::uint32_t y = 0; y < rgba.height; ++y) {
            const std::uint8_t* row = &raw[y * stride];
            const std::uint8_t* prev = y ? &raw[(y - 1) * stride] : nullptr;
            std::uint8_t* out = &filtered[y * (stride + 1)];
            // Strategies 0 to 4 use the filter of that number for the whole picture; strategy 5
            // replaces `f` row by row.
            int f = strategy;
            if (strategy == 5) {
                std::uint64_t best_sum = UINT64_MAX;
                for (int t = 0; t < 5; ++t) {
                    filter_row(t, row, prev, stride, bpp, trial.data());
                    std::uint64_t sum = 0;
                    // Filtered bytes are weighed as signed distances from zero: 3 adds 3 and 251
                    // adds 5. Small sums tend to compress better.
                    for (std::uint8_t v : trial) sum += v < 128 ? v : 256 - v;
                    if (sum < best_sum) {
                        best_sum = sum;
                        f = t;
                    }
                }
            }
            out[0] = std::uint8_t(f);
            // The chosen filter is run again because `trial` now holds the output of the last type
            // tried, not of the best one.
            filter_row(f, row, prev, stride, bpp, out + 1);
        }
        std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(comp.get(), filtered.size()));
        const std::size_t zn = libdeflate_zlib_compress(comp.get(), filtered.data(), filtered.size(), z.data(), z.size());
        // Zero means that the compressor produced nothing, so this strategy is left out of the
        // comparison.
        if (zn == 0) continue;
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        std::uint8_t ihdr[13];
        const std::uint32_t w = rgba.width, h = rgba.height;
        const std::uint8_t dims[8] = {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
                                      std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h)};
        std::memcpy(ihdr, dims, 8);
        ihdr[8] = 8;
        // Colour type 2 is RGB and 6 is RGBA; it has to agree with `bpp`, by which the rows were
        // packed.
        ihdr[9] = opaque ? 2 : 6;
        // Standard compression, standard filtering and no interlacing.
        ihdr[10] = ihdr[11] = ihdr[12] = 0;
        png_chunk(png, "IHDR", ihdr, sizeof ihdr);
        png_chunk(png, "IDAT", z.data(), zn);
        png_chunk(png, "IEND", nullptr, 0);
        if (best.empty() || png.size() < best.size()) best = std::move(png);
    }
    return best;
}

Result<Bytes, Error> encode_jpeg(const DecodedImage& rgba) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
    if (!tj) return err(processing_image_error("cannot start the JPEG encoder"));
    // Starting from a null pointer lets TurboJPEG allocate the output, which therefore has to be
    // released with tjFree.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // RGBX skips the fourth byte of each pixel: alpha is ignored, and a transparent pixel appears
    // in its stored colour. The pitch of 0 means that rows follow each other without padding.
    if (tjCompress2(tj.get(), rgba.pixels.data(), int(rgba.width), 0, int(rgba.height), TJPF_RGBX, &buf, &size,
                    TJSAMP_420, kJpegQuality, 0) != 0) {
        if (buf) tjFree(buf);
        return err(processing_image_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj.get())));
    }
    Bytes out(buf, buf + size);
    tjFree(buf);
    return out;
}

// Separable resampling of 8-bit RGBA to any size; the triangle filter widens
// with the scale factor when shrinking, so every source pixel counts. Only
// the window of `cut_w` x `cut_h` pixels at (x0, y0) of the resampled picture
// is made, from the source rows it reaches, so the cost follows the window,
// not the picture it is cut from.
struct ResampleAxis {
    ResizeFilter filter;
    std::uint32_t in_len, out_len;
    // Source pixels per output pixel: above 1 when shrinking, below 1 when enlarging.
    double scale() const { return double(in_len) / out_len; }
    double support() const { return filter == ResizeFilter::Nearest ? 0.5 : std::max(1.0, scale()); }
    // The source positions output position `o` reads: [lo, hi).
    std::pair<std::int64_t, std::int64_t> reach(std::uint32_t o) const {
        // Positions are measured at pixel centres. Shrinking 1000 to 250 gives a scale and a
        // support of 4, so output 0 has its centre at 2 and reads [0, 6) after clamping at the
        // edge.
        const double centre = (o + 0.5) * scale();
        const auto lo = std::max<std::int64_t>(0, std::int64_t(std::floor(centre - support())));
        const auto hi = std::min<std::int64_t>(in_len, std::int64_t(std::ceil(centre + support())));
        return {lo, std::max(lo, hi)};
    }
};

DecodedImage resample_window(const DecodedImage& src, std::uint32_t dw, std::uint32_t dh, std::uint32_t x0,
                             std::uint32_t y0, std::uint32_t cut_w, std::uint32_t cut_h, ResizeFilter filter) {
    // `in` holds the source positions from `origin` on.
    auto pass = [](const ResampleAxis& axis, const std::uint8_t* in, std::int64_t origin, std::uint32_t first,
                   std::uint32_t count, std::uint32_t lines, std::size_t in_step, std::size_t in_line,
                   std::size_t out_step, std::size_t out_line, std::uint8_t* out) {
        // One pass resamples `count` output positions along one axis, for `lines` independent
        // lines. The step is the distance in bytes between neighbours on the axis, the line stride
        // that between lines, so the same code serves rows and columns.
        const double scale = axis.scale(), support = axis.support();
        std::vector<double> weights;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t o = first + k;
            const double centre = (o + 0.5) * scale;
            const auto [lo, hi] = axis.reach(o);
            weights.clear();
            double total = 0;
            for (std::int64_t i = lo; i < hi; ++i) {
                // The distance from the centre in units of the support gives the triangle weight.
                // Halving 4 pixels to 2, output 0 has its centre at 1 and a support of 2, so
                // sources 0, 1 and 2 weigh 0.75, 0.75 and 0.25.
                const double d = std::abs((double(i) + 0.5 - centre) / support);
                double wgt = axis.filter == ResizeFilter::Nearest ? (d <= 1.0 ? 1.0 : 0.0) : std::max(0.0, 1.0 - d);
                weights.push_back(wgt);
                total += wgt;
            }
            // If no source position got any weight, the middle one is taken alone, which also
            // avoids a division by zero below.
            if (total <= 0) {
                weights.assign(weights.size(), 0.0);
                if (!weights.empty()) weights[weights.size() / 2] = 1.0;
                total = 1.0;
            }
            for (std::uint32_t l = 0; l < lines; ++l) {
                double acc[4] = {0, 0, 0, 0};
                for (std::int64_t i = lo; i < hi; ++i) {
                    // `i` is a position in the whole source, whereas `in` may begin further on,
                    // hence the subtraction of `origin`.
                    const std::uint8_t* p = in + l * in_line + std::size_t(i - origin) * in_step;
                    const double wgt = weights[std::size_t(i - lo)];
                    for (int c = 0; c < 4; ++c) acc[c] += p[c] * wgt;
                }
                std::uint8_t* q = out + l * out_line + std::size_t(k) * out_step;
                // Dividing by the sum of the weights keeps the brightness right at the borders,
                // where part of the filter falls outside the picture.
                for (int c = 0; c < 4; ++c) q[c] = std::uint8_t(std::clamp(std::lround(acc[c] / total), 0L, 255L));
            }
        }
    };
    const ResampleAxis across{filter, src.width, dw}, down{filter, src.height, dh};
    // An empty window has to leave here, since `cut_h - 1` below would wrap around.
    if (cut_w == 0 || cut_h == 0) return DecodedImage{cut_w, cut_h, media::ColorType::Rgba8, {}};
    // The source rows the window's first and last rows reach.
    const std::int64_t row_lo = down.reach(y0).first;
    const std::int64_t row_hi = std::max(row_lo, down.reach(y0 + cut_h - 1).second);
    const auto rows = std::uint32_t(row_hi - row_lo);
    DecodedImage mid{cut_w, rows, media::ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(cut_w) * rows * 4)};
    // The horizontal pass comes first and covers only the rows that the vertical pass will read.
    // The pointer already starts at `row_lo`, and its rows are complete, so the column origin is
    // 0.
    pass(across, src.pixels.data() + std::size_t(row_lo) * src.width * 4, 0, x0, cut_w, rows, 4,
         std::size_t(src.width) * 4, 4, std::size_t(cut_w) * 4, mid.pixels.data());
    DecodedImage out{cut_w, cut_h, media::ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(cut_w) * cut_h * 4)};
    // Step and line stride trade places: a step goes down one row of `mid`, and the lines are its
    // columns. The first row of `mid` is source row `row_lo`, which is therefore the origin.
    pass(down, mid.pixels.data(), row_lo, y0, cut_h, cut_w, std::size_t(cut_w) * 4, 4, std::size_t(cut_w) * 4, 4,
         out.pixels.data());
    return out;
}

DecodedImage resample(const DecodedImage& src, std::uint32_t dw, std::uint32_t dh, ResizeFilter filter) {
    return resample_window(src, dw, dh, 0, 0, dw, dh, filter);
}

// Turns clockwise: the pixel at (x, y) moves to row x, column height - 1 - y, so the top left
// corner ends up at the top right. Width and height are exchanged.
DecodedImage rotate90(const DecodedImage& s) {
    DecodedImage d{s.height, s.width, media::ColorType::Rgba8, std::vector<std::uint8_t>(s.pixels.size())};
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x)
            std::memcpy(&d.pixels[(std::size_t(x) * d.width + (s.height - 1 - y)) * 4],
                        &s.pixels[(std::size_t(y) * s.width + x) * 4], 4);
    return d;
}
// A half turn reverses the order of the pixels, so swapping from both ends does it in place; with
// an odd number the middle one stays.
DecodedImage rotate180(DecodedImage s) {
    const std::size_t n = std::size_t(s.width) * s.height;
    for (std::size_t i = 0; i < n / 2; ++i)
        std::swap_ranges(&s.pixels[i * 4], &s.pixels[i * 4] + 4, &s.pixels[(n - 1 - i) * 4]);
    return s;
}
// Turns counter-clockwise by a quarter: the top left corner ends up at the bottom left.
DecodedImage rotate270(const DecodedImage& s) {
    DecodedImage d{s.height, s.width, media::ColorType::Rgba8, std::vector<std::uint8_t>(s.pixels.size())};
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width; ++x)
            std::memcpy(&d.pixels[(std::size_t(s.width - 1 - x) * d.width + y) * 4],
                        &s.pixels[(std::size_t(y) * s.width + x) * 4], 4);
    return d;
}
DecodedImage flip_h(DecodedImage s) {
    for (std::uint32_t y = 0; y < s.height; ++y)
        for (std::uint32_t x = 0; x < s.width / 2; ++x)
            std::swap_ranges(&s.pixels[(std::size_t(y) * s.width + x) * 4], &s.pixels[(std::size_t(y) * s.width + x) * 4] + 4,
                             &s.pixels[(std::size_t(y) * s.width + (s.width - 1 - x)) * 4]);
    return s;
}
DecodedImage flip_v(DecodedImage s) {
    const std::size_t row = std::size_t(s.width) * 4;
    for (std::uint32_t y = 0; y < s.height / 2; ++y)
        std::swap_ranges(&s.pixels[y * row], &s.pixels[y * row] + row, &s.pixels[(s.height - 1 - y) * row]);
    return s;
}

// The buffer length must match exactly as well as the colour type, because the code that takes the
// picture as it is indexes it by width and height.
bool rgba_layout(const DecodedImage& image) {
    return image.color_type == media::ColorType::Rgba8 &&
           image.pixels.size() == std::size_t(image.width) * image.height * 4;
}

// A picture that is RGBA already is taken over or read as it is: a copy
// would hold its buffer twice.
DecodedImage take_rgba(DecodedImage image) {
    if (rgba_layout(image)) return image;
    return to_rgba_image(image);
}

// Returns either the argument itself or the picture placed in `copy`, so the caller has to keep
// both alive while it uses the reference.
const DecodedImage& as_rgba(const DecodedImage& image, std::optional<DecodedImage>& copy) {
    if (rgba_layout(image)) return image;
    return copy.emplace(to_rgba_image(image));
}

}  // namespace

DecodedImage to_rgba_image(const DecodedImage& image) {
    if (rgba_layout(image)) return image;
    return DecodedImage{image.width, image.height, media::ColorType::Rgba8, lib::to_rgba8(image)};
}

// Shrinks by averaging: each source pixel is added to exactly one target pixel. An unchanged size
// returns a copy in the source's own layout. If either side grows, the resampler takes over; it
// reads four bytes per pixel, so an RGB source may only come here for a size that is no larger on
// either side.
DecodedImage area_downscale(const DecodedImage& s, std::uint32_t dw, std::uint32_t dh) {
    if (dw == s.width && dh == s.height) return s;
    if (dw > s.width || dh > s.height) return resample(s, dw, dh, ResizeFilter::Triangle);
    // Source rows land on target rows in order: the sums of one target row
    // at a time are enough, not a table of the whole picture.
    std::vector<std::uint64_t> sums(std::size_t(dw) * 4, 0);
    std::vector<std::uint32_t> counts(dw, 0);
    std::vector<std::uint32_t> col(s.width);
    // The target column of each source column. Going from 5 to 2 columns gives 0, 0, 0, 1, 1, so
    // groups may differ in size and are counted separately. The product is formed in 64 bits so
    // that it does not overflow.
    for (std::uint32_t x = 0; x < s.width; ++x) col[x] = std::uint32_t(std::uint64_t(x) * dw / s.width);
    DecodedImage out{dw, dh, media::ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(dw) * dh * 4, 0)};
    const auto flush = [&](std::uint32_t ty) {
        std::uint8_t* row = &out.pixels[std::size_t(ty) * dw * 4];
        for (std::size_t i = 0; i < dw; ++i) {
            if (!counts[i]) continue;
            // Adding half the count rounds to the nearest value: a sum of 7 over 4 pixels gives 2,
            // not 1.
            for (int c = 0; c < 4; ++c) row[i * 4 + c] = std::uint8_t((sums[i * 4 + c] + counts[i] / 2) / counts[i]);
        }
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(counts.begin(), counts.end(), 0);
    };
    // An RGB source is summed as it is, opaque.
    const bool rgb = s.color_type == media::ColorType::Rgb8;
    const std::size_t px = rgb ? 3 : 4;
    std::optional<std::uint32_t> current;
    for (std::uint32_t y = 0; y < s.height; ++y) {
        const std::uint32_t ty = std::uint32_t(std::uint64_t(y) * dh / s.height);
        // A change of target row means that the previous one is complete, so it is written and the
        // sums are cleared before anything of the new row is added.
        if (current != ty) {
            if (current) flush(*current);
            current = ty;
        }
        const std::uint8_t* p = &s.pixels[std::size_t(y) * s.width * px];
        for (std::uint32_t x = 0; x < s.width; ++x, p += px) {
            const std::size_t t = col[x];
            for (std::size_t c = 0; c < 3; ++c) sums[t * 4 + c] += p[c];
            sums[t * 4 + 3] += rgb ? 255 : p[3];
            ++counts[t];
        }
    }
    // No further row follows to trigger the writing of the last one. For a source without rows
    // nothing is pending.
    if (current) flush(*current);
    return out;
}

// Applies an EXIF orientation; values below 2 leave the picture as it is.
DecodedImage apply_orientation(DecodedImage img, std::int32_t orientation) {
    // The bits of the value less one are steps: 4 mirrors along the main diagonal, 2 is a half
    // turn, 1 mirrors left to right, in that order. Orientation 7 gives 6, a diagonal mirror and
    // then a half turn. The results 5 and 7 amount to plain quarter turns and are done in one
    // pass.
    const int k = orientation >= 2 ? orientation - 1 : 0;
    if (k == 5) return rotate90(img);
    if (k == 7) return rotate270(img);
    if (k & 4) img = flip_v(rotate270(img));
    if (k & 2) img = rotate180(std::move(img));
    if (k & 1) img = flip_h(std::move(img));
    return img;
}

Result<DecodedImage, Error> thumbnail(DecodedImage image, std::uint32_t limit, bool turned) {
    if (image.width == 0) return err(invalid_image_data());
    std::uint32_t w = 0, h = 0;
    // Sets the target size in `w` and `h`; with `turned` the limit concerns the stored height,
    // which becomes the width once the picture is turned.
    platform::scaled_size(image.width, image.height, limit, w, h, turned);
    auto g = lib::run_guarded([&] {
        if (image.pixels.size() < std::size_t(image.width) * image.height * lib::bytes_per_pixel(image.color_type))
            throw std::runtime_error("pixel buffer shorter than the image");
        // An RGBA picture is taken over, and an RGB one made smaller is read
        // as it is: a second full-size buffer would double the peak of every
        // large decode. Any other layout's RGBA copy counts against the
        // decode memory beside it.
        const std::size_t n = std::size_t(image.width) * image.height;
        // A longer buffer passes the check above but not this exact comparison, and then goes
        // through the conversion.
        const bool rgba_already = image.color_type == media::ColorType::Rgba8 && image.pixels.size() == n * 4;
        if (image.color_type == media::ColorType::Rgb8 && image.pixels.size() == n * 3 && w <= image.width &&
            h <= image.height && (w < image.width || h < image.height))
            return area_downscale(image, w, h);
        // Reserved before the copy is allocated, so that a refusal ends in an error instead of the
        // allocation.
        if (!rgba_already && !platform::reserve_decode(image.width, image.height, 4))
            throw std::runtime_error("the picture's RGBA copy exceeds the decoding memory limit");
        DecodedImage rgba = rgba_already ? std::move(image) : to_rgba_image(image);
        // Drops the source pixels once they are converted, so they are not held during the
        // scaling.
        image = DecodedImage{};
        if (w == rgba.width && h == rgba.height) return rgba;
        return area_downscale(rgba, w, h);
    });
    // The cause goes to the log only; the caller gets the general invalid image error.
    if (g.failed) {
        log::error(kProcessingTarget, "Failed to make image thumbnail", {{"error", g.fault.value_or("unknown fault")}});
        return err(invalid_image_data());
    }
    return std::move(*g.value);
}

Result<DecodedImage, system_api::SystemError> scaled_decode_with_system_codec(const std::string& path,
                                                                              std::uint32_t limit, bool turned,
                                                                              platform::FileSystem& files) {
    auto r = platform::scaled_decode(path, limit, turned, files);
    if (!r) {
        // This one failure is thrown instead of returned, so that fast_thumbnail reports it as
        // invalid image data, like thumbnail() does for a width of 0, and not as a system error.
        if (r.error().message == std::optional<std::string>("zero width")) throw std::runtime_error("zero width");
        return err(system_api::SystemError::from_os(r.error()));
    }
    return DecodedImage{r->width, r->height, media::ColorType::Rgba8, std::move(r->pixels)};
}

Result<DecodedImage, Error> fast_thumbnail(const std::string& path, std::uint32_t limit, bool turned,
                                           platform::FileSystem& files) {
    auto g = lib::run_guarded([&] { return scaled_decode_with_system_codec(path, limit, turned, files); });
    if (g.failed) {
        log::error(kProcessingTarget, "Failed to make fast image thumbnail", {{"error", g.fault.value_or("unknown fault")}});
        return err(invalid_image_data());
    }
    // The decoder ran but returned an error: this becomes a System error with the codec's own
    // texts, unlike the exception handled above.
    if (!*g.value) {
        const auto& e = g.value->error();
        log::error(kProcessingTarget, "Failed to decode image with the system codec",
                   {{"error", e.debug()}, {"path", path}});
        return err(Error::wrap(ErrorKind::System, e.message(), e.debug()));
    }
    return std::move(**g.value);
}

Result<Bytes, Error> encode_webp(const DecodedImage& image) {
    // Declared outside the call because `rgba` may refer to it until the encoding is done.
    std::optional<DecodedImage> copy;
    const DecodedImage& rgba = as_rgba(image, copy);
    auto r = lib::images::webp::encode_webp(rgba.pixels, rgba.width, rgba.height, kWebpQuality);
    if (!r) return err(media::from_media_error(r.error()));
    return std::move(*r);
}

Result<EncodedThumbnail, Error> encode_thumbnail(DecodedImage image, std::int32_t orientation) {
    // Turning comes after scaling, so it moves few pixels. The size returned below is that of the
    // turned picture, with the sides exchanged after a quarter turn.
    DecodedImage turned = apply_orientation(take_rgba(std::move(image)), orientation);
    VL_TRY_ASSIGN(Bytes data, encode_webp(turned));
    return EncodedThumbnail{"image/webp", std::move(data), turned.width, turned.height};
}

Result<EncodedThumbnail, Error> thumbnail_from_raw(system_api::RawImage raw, std::uint32_t limit) {
    auto img = system_api::image::to_dynamic_image(std::move(raw));
    if (!img) return err(Error::wrap(ErrorKind::System, img.error().message(), img.error().debug()));
    DecodedImage d{img->width, img->height,
                   img->kind == system_api::Image8::Kind::Rgb8 ? media::ColorType::Rgb8 : media::ColorType::Rgba8,
                   std::move(img->data)};
    // Brings the buffer to the exact length for its size: missing bytes become zero and surplus
    // ones are cut off, so the code below can index it by width and height.
    d.pixels.resize(std::size_t(d.width) * d.height * lib::bytes_per_pixel(d.color_type));
    if (d.width == 0) return err(invalid_image_data());
    std::uint32_t w = 0, h = 0;
    // No `turned` here: the raw picture is taken as already upright, and no orientation is applied
    // to it.
    platform::scaled_size(d.width, d.height, limit, w, h);
    DecodedImage rgba = take_rgba(std::move(d));
    DecodedImage scaled = w == rgba.width && h == rgba.height ? std::move(rgba) : area_downscale(rgba, w, h);
    VL_TRY_ASSIGN(Bytes data, encode_webp(scaled));
    return EncodedThumbnail{"image/webp", std::move(data), scaled.width, scaled.height};
}

Result<Bytes, Error> encode_image(const DecodedImage& image, ImageFormat format) {
    std::optional<DecodedImage> copy;
    const DecodedImage& rgba = as_rgba(image, copy);
    if (rgba.width == 0 || rgba.height == 0) return err(processing_image_error("image has no pixels"));
    switch (format) {
        case ImageFormat::Png: {
            auto png = lib::images::encode_png(rgba);
            if (!png) return err(media::from_media_error(png.error()));
            return std::move(*png);
        }
        case ImageFormat::Jpeg: return encode_jpeg(rgba);
    }
    // Reached only by a value that is none of the cases above.
    return err(processing_image_error("unknown image format"));
}

// Decodes the content, fits it to exactly `width` x `height` and encodes it as `target_mime`. The
// proportions are kept, so whatever overhangs the box is cut off evenly on both sides.
Result<Bytes, Error> convert_image(std::span<const std::uint8_t> content, std::string_view mime,
                                   std::string_view target_mime, std::uint32_t width, std::uint32_t height,
                                   ResizeFilter filter) {
    // A size asked for from outside is checked before anything is decoded.
    if (width == 0 || height == 0 || width > kMaxConvertSide || height > kMaxConvertSide)
        return err(processing_image_error("The requested size " + std::to_string(width) + "x" + std::to_string(height) +
                                          " is out of range"));
    DecodedImage img;
    if (mime == "image/webp") {
        auto r = lib::images::webp::load_webp(content);
        if (!r) return err(Error::wrap(ErrorKind::Media, r.error().message(), r.error().debug()));
        img = std::move(*r);
    } else {
        // `mime` matters only for WebP; anything else is decoded from the bytes alone, and an
        // exception and a returned error both end as an image error.
        auto g = lib::run_guarded([&] { return lib::images::decode_guessed(content); });
        if (g.failed) return err(processing_image_error(g.fault.value_or("decoding failed")));
        if (!*g.value) return err(processing_image_error(g.value->error().message()));
        img = std::move(**g.value);
    }
    if (img.width == 0 || img.height == 0) return err(invalid_image_data());
    DecodedImage rgba = take_rgba(std::move(img));
    if (rgba.width != width || rgba.height != height) {
        // Cover the box keeping the aspect ratio, then cut out its centre.
        const double scale = std::max(double(width) / rgba.width, double(height) / rgba.height);
        // The larger of the two ratios is used so that both sides fill the box. For 400x200 into
        // 100x100 the scale is 0.5, the covering size 200x100, and the cut starts at x 50, y 0.
        const double vw = std::round(rgba.width * scale), vh = std::round(rgba.height * scale);
        // Only the cut is made, but the covering size must still be a number.
        if (vw > double(std::numeric_limits<std::int32_t>::max()) || vh > double(std::numeric_limits<std::int32_t>::max()))
            return err(processing_image_error("The requested size is too large for this image"));
        // The covering size must never fall below the box, even by rounding, because the unsigned
        // subtraction for the offsets would wrap around.
        const auto cw = std::max<std::uint32_t>(width, std::uint32_t(vw));
        const auto ch = std::max<std::uint32_t>(height, std::uint32_t(vh));
        const std::uint32_t x0 = (cw - width) / 2, y0 = (ch - height) / 2;
        rgba = resample_window(rgba, cw, ch, x0, y0, width, height, filter);
    }
    if (target_mime == "image/png") {
        VL_TRY_ASSIGN(Bytes plain, encode_image(rgba, ImageFormat::Png));
        // The second encoding is used only if it succeeded and is smaller; otherwise the plain one
        // stands.
        Bytes small = optimised_png(rgba);
        if (!small.empty() && small.size() < plain.size()) return small;
        return plain;
    }
    if (target_mime == "image/webp") return encode_webp(rgba);
    // Any target type other than PNG and WebP comes out as JPEG, without transparency.
    return encode_image(rgba, ImageFormat::Jpeg);
}

}  // namespace vellora::core::img::processing
