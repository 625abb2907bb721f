// TIFF through libtiff over memory; its process-wide diagnostics are silenced.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "libs/media/byte_reader.h"
#include "libs/media/images/decode.h"
#include "platform/tiff_format.h"

namespace vellora::media::images {
namespace {

// The bytes in memory or the file, read where libtiff asks.
struct TiffInput {
    ByteReader& in;
    std::uint64_t size;
    toff_t pos = 0;
};

tsize_t t_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<TiffInput*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    std::size_t k = std::size_t(std::min<std::uint64_t>(std::uint64_t(n), m->size - m->pos));
    if (!m->in.seek(m->pos)) return -1;
    auto got = m->in.read_full(static_cast<std::uint8_t*>(buf), k);
    if (!got) return -1;
    m->pos += *got;
    return tsize_t(*got);
}
tsize_t t_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t t_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffInput*>(h);
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    m->pos = base + off;
    return m->pos;
}
int t_close(thandle_t) { return 0; }
toff_t t_size(thandle_t h) { return static_cast<TiffInput*>(h)->size; }
int t_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void t_unmap(thandle_t, tdata_t, toff_t) {}
void silent(const char*, const char*, va_list) {}

// Whether the strips or tiles the file holds can decode to w x h pixels, by
// the most a compression expands (a scheme without such a bound passes).
// Nothing is allocated for an image a short file only declares.
bool tiff_data_can_fill(TIFF* t, std::uint32_t w, std::uint32_t h, std::size_t file_size) {
    std::uint16_t compression = COMPRESSION_NONE, bits = 1, samples = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    std::uint64_t ratio = 0;
    switch (compression) {
        case COMPRESSION_NONE: ratio = 1; break;
        case COMPRESSION_PACKBITS: ratio = 64; break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: ratio = 1032; break;
        case COMPRESSION_LZW: ratio = 4096; break;
        default: return true;
    }
    const bool tiled = TIFFIsTiled(t) != 0;
    const std::uint64_t* counts = nullptr;
    if (!TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) return false;
    const std::uint64_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) total += std::min<std::uint64_t>(counts[i], file_size);
    total = std::min<std::uint64_t>(total, file_size);
    // Subsampled YCbCr stores one Cb and one Cr for each block of luma samples.
    std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, sub_x = 1, sub_y = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    if (TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_YCBCR && samples == 3 &&
        planar == PLANARCONFIG_CONTIG)
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &sub_x, &sub_y);
    if (sub_x > 1 || sub_y > 1) {
        const std::uint64_t blocks = (std::uint64_t(w) + sub_x - 1) / sub_x * ((std::uint64_t(h) + sub_y - 1) / sub_y);
        return blocks * (std::uint64_t(sub_x) * sub_y + 2) * bits / 8 <= total * ratio;
    }
    return std::uint64_t(w) * h * samples * bits / 8 <= total * ratio;
}

// A picture stored with its rows as columns (orientations 5 to 8), read as
// stored, turned upright: stored row r and column c land at (x, y) of the
// upright h x w picture.
DecodedImage transposed_upright(const DecodedImage& s, std::uint16_t orientation) {
    const std::uint32_t w = s.width, h = s.height;
    const bool row_is_left = orientation == ORIENTATION_LEFTTOP || orientation == ORIENTATION_LEFTBOT;
    const bool col_is_top = orientation == ORIENTATION_LEFTTOP || orientation == ORIENTATION_RIGHTTOP;
    DecodedImage out{h, w, ColorType::Rgba8, std::vector<std::uint8_t>(s.pixels.size())};
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint32_t x = row_is_left ? r : h - 1 - r;
        for (std::uint32_t c = 0; c < w; ++c) {
            const std::uint32_t y = col_is_top ? c : w - 1 - c;
            std::memcpy(&out.pixels[(std::size_t(y) * h + x) * 4], &s.pixels[(std::size_t(r) * w + c) * 4], 4);
        }
    }
    return out;
}

// Back to straight alpha, as every other decoder gives it.
void unpremultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 0 || a == 255) continue;
        for (int c = 0; c < 3; ++c) rgba[i + c] = std::uint8_t(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
    }
}

ImageResult decode_tiff_from(ByteReader& in, std::uint64_t size) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(silent);
        TIFFSetWarningHandler(silent);
    });
    TiffInput input{in, size};
    TIFF* t = TIFFClientOpen("input", "rm", &input, t_read, t_write, t_seek, t_close, t_size, t_map, t_unmap);
    if (!t) return err(image_error::decoding("TIFF", "cannot read the file header"));
    struct Close {
        TIFF* t;
        ~Close() { TIFFClose(t); }
    } close{t};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // libtiff flips a picture upright but never turns one: a picture whose
    // rows are columns is read as stored (asked in its own orientation, it
    // is not flipped) and turned below, which takes a second copy.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
    const bool transposed = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    if (!fits_budget(w, h, transposed ? 8 : 4)) return err(image_error::limits());
    if (!tiff_data_can_fill(t, w, h, std::size_t(size))) return err(image_error::decoding("TIFF", "the image data is too short for its size"));
    DecodedImage out{w, h, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    char message[1024] = {};
    TIFFRGBAImage img;
    bool premultiplied = false;
    if (!platform::tiff_rgba_begin(img, t, message, premultiplied))
        return err(image_error::decoding("TIFF", "cannot decode the image data"));
    img.req_orientation = transposed ? orientation : std::uint16_t(ORIENTATION_TOPLEFT);
    const int read = TIFFRGBAImageGet(&img, reinterpret_cast<std::uint32_t*>(out.pixels.data()), w, h);
    TIFFRGBAImageEnd(&img);
    if (!read) return err(image_error::decoding("TIFF", "cannot decode the image data"));
    // libtiff packs ABGR words; on a little-endian host their bytes are R, G, B, A.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::reverse(&out.pixels[i], &out.pixels[i] + 4);
    }
    if (premultiplied) unpremultiply(out.pixels);
    if (transposed) return transposed_upright(out, orientation);
    return out;
}

}  // namespace

ImageResult decode_tiff(std::span<const std::uint8_t> data) {
    MemReader in(data);
    return decode_tiff_from(in, data.size());
}

// Strips and tiles are read from the file as libtiff decodes them.
ImageResult decode_tiff_file(platform::FileSystem& files, const std::string& path) {
    auto in = FileReader::open(files, path);
    if (!in) return err(image_error::decoding("TIFF", in.error().message));
    auto size = in->size();
    if (!size) return err(image_error::decoding("TIFF", size.error().message));
    return decode_tiff_from(*in, *size);
}

}  // namespace vellora::media::images
