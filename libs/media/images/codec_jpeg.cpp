// JPEG through the TurboJPEG interface, which reports errors by return code.
// CMYK and YCCK pictures are converted to RGB.
#include <turbojpeg.h>

#include <cstring>

#include "platform/jpeg_frame.h"

#include "libs/media/images/decode.h"

namespace vellora::media::images {

ImageResult decode_jpeg(std::span<const std::uint8_t> data) {
    tjhandle h = tjInitDecompress();
    if (!h) return err(image_error::decoding("JPEG", "decoder unavailable"));
    struct Close {
        tjhandle h;
        ~Close() { tjDestroy(h); }
    } close{h};
    int w = 0, ht = 0, sub = 0, cs = 0;
    auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(h, data.data(), size, &w, &ht, &sub, &cs) != 0)
        return err(image_error::decoding("JPEG", tjGetErrorStr2(h)));
    const platform::JpegFrame frame = platform::read_jpeg_frame(data);
    if (frame.scans > platform::kJpegMostScans)
        return err(image_error::decoding("JPEG", "more scans than an encoder writes"));
    const bool grey = cs == TJCS_GRAY;
    // CMYK and YCCK come out of the codec as CMYK only: four bytes a pixel,
    // made RGB in place.
    const bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    if (!fits_budget(std::uint64_t(w), std::uint64_t(ht), grey ? 1 : cmyk ? 4 : 3)) return err(image_error::limits());
    // A header over far less data than its pixels need allocates nothing.
    if (!platform::jpeg_data_can_fill(std::uint64_t(w), std::uint64_t(ht), data.size(), frame))
        return err(image_error::decoding("JPEG", "the image data is too short for its size"));
    DecodedImage out{std::uint32_t(w), std::uint32_t(ht), grey ? ColorType::L8 : ColorType::Rgb8, {}};
    out.pixels.resize(std::size_t(w) * std::size_t(ht) * (grey ? 1 : cmyk ? 4 : 3));
    if (tjDecompress2(h, data.data(), size, out.pixels.data(), w, 0, ht,
                      grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(h) == TJERR_FATAL)
        return err(image_error::decoding("JPEG", tjGetErrorStr2(h)));
    if (cmyk) {
        // Each RGB pixel lands at or before the CMYK one it comes from.
        const std::size_t n = std::size_t(w) * std::size_t(ht);
        const bool inverted = frame.adobe;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t rgb[3];
            platform::cmyk_to_rgb(&out.pixels[i * 4], rgb, 1, 3, inverted);
            std::memcpy(&out.pixels[i * 3], rgb, 3);
        }
        out.pixels.resize(n * 3);
    }
    return out;
}

}  // namespace vellora::media::images
