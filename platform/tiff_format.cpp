#include "platform/tiff_format.h"

#include <tiffio.h>

namespace vellora::platform {
namespace {

// Grey and its alpha, 16-bit samples by their high byte, the grey through
// the picture's own map, neither multiplied: libtiff's own reader drops the
// alpha of 16-bit grey and, for 8-bit grey, steps past the end of each row of
// a tile cut by the picture's edge as if a pixel were one byte. `fromskew`
// counts the pixels skipped at each row's end.
template <typename Sample>
void put_grey_alpha(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t,
                    std::uint32_t w, std::uint32_t h, std::int32_t fromskew, std::int32_t toskew,
                    unsigned char* pp) {
    constexpr int shift = sizeof(Sample) == 2 ? 8 : 0;
    const int samples = img->samplesperpixel;
    const auto* sp = reinterpret_cast<const Sample*>(pp);
    for (; h > 0; --h) {
        for (std::uint32_t x = 0; x < w; ++x, sp += samples) {
            const std::uint32_t alpha = std::uint32_t(sp[1] >> shift) << 24;
            *cp++ = (img->BWmap[sp[0] >> shift][0] & 0x00FFFFFFu) | alpha;
        }
        cp += toskew;
        sp += std::ptrdiff_t(fromskew) * samples;
    }
}

}  // namespace

bool tiff_rgba_begin(TIFFRGBAImage& img, TIFF* t, char (&message)[1024], bool& premultiplied) {
    // A strip or tile that fails to decode stops the read: passed over, it
    // would leave black pixels in a picture reported as read.
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&img, t, 1, message)) return false;
    const bool grey =
        img.photometric == PHOTOMETRIC_MINISBLACK || img.photometric == PHOTOMETRIC_MINISWHITE;
    if (grey && img.alpha != 0 && img.isContig && img.samplesperpixel >= 2 && img.BWmap) {
        if (img.bitspersample == 8) img.put.contig = put_grey_alpha<std::uint8_t>;
        if (img.bitspersample == 16) img.put.contig = put_grey_alpha<std::uint16_t>;
    }
    premultiplied = img.alpha == EXTRASAMPLE_ASSOCALPHA ||
                    (img.alpha == EXTRASAMPLE_UNASSALPHA && img.photometric == PHOTOMETRIC_RGB);
    return true;
}

}  // namespace vellora::platform
