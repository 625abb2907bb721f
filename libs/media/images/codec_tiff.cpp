// TIFF through libtiff over memory; its process-wide diagnostics are silenced.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

struct TiffInput {
    std::span<const std::uint8_t> data;
    toff_t pos = 0;
};

tsize_t t_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* m = static_cast<TiffInput*>(h);
    if (n <= 0 || m->pos >= m->data.size()) return 0;
    std::size_t k = std::min<std::size_t>(std::size_t(n), m->data.size() - m->pos);
    std::memcpy(buf, m->data.data() + m->pos, k);
    m->pos += k;
    return tsize_t(k);
}
tsize_t t_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t t_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffInput*>(h);
    toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
    m->pos = base + off;
    return m->pos;
}
int t_close(thandle_t) { return 0; }
toff_t t_size(thandle_t h) { return static_cast<TiffInput*>(h)->data.size(); }
int t_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void t_unmap(thandle_t, tdata_t, toff_t) {}
void silent(const char*, const char*, va_list) {}

}  // namespace

ImageResult decode_tiff(std::span<const std::uint8_t> data) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(silent);
        TIFFSetWarningHandler(silent);
    });
    TiffInput mem{data};
    TIFF* t = TIFFClientOpen("memory", "rm", &mem, t_read, t_write, t_seek, t_close, t_size, t_map, t_unmap);
    if (!t) return err(image_error::decoding("TIFF", "cannot read the file header"));
    struct Close {
        TIFF* t;
        ~Close() { TIFFClose(t); }
    } close{t};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    if (!fits_budget(w, h, 4)) return err(image_error::limits());
    DecodedImage out{w, h, ColorType::Rgba8, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    if (!TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<std::uint32_t*>(out.pixels.data()), ORIENTATION_TOPLEFT, 0))
        return err(image_error::decoding("TIFF", "cannot decode the image data"));
    // libtiff packs ABGR words; on a little-endian host their bytes are R, G, B, A.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::reverse(&out.pixels[i], &out.pixels[i] + 4);
    }
    return out;
}

}  // namespace vellora::media::images
