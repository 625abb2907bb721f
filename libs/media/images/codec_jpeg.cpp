// JPEG through the TurboJPEG interface, which reports errors by return code.
#include <turbojpeg.h>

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
    const bool grey = cs == TJCS_GRAY;
    if (!fits_budget(std::uint64_t(w), std::uint64_t(ht), grey ? 1 : 3)) return err(image_error::limits());
    // Every 8 x 8 block codes at least one bit, so a file holds at most 512
    // pixels a byte: a header over far less data allocates nothing.
    if (std::uint64_t(w) * std::uint64_t(ht) > std::uint64_t(data.size()) * 512)
        return err(image_error::decoding("JPEG", "the image data is too short for its size"));
    DecodedImage out{std::uint32_t(w), std::uint32_t(ht), grey ? ColorType::L8 : ColorType::Rgb8, {}};
    out.pixels.resize(std::size_t(w) * std::size_t(ht) * (grey ? 1 : 3));
    if (tjDecompress2(h, data.data(), size, out.pixels.data(), w, 0, ht, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(h) == TJERR_FATAL)
        return err(image_error::decoding("JPEG", tjGetErrorStr2(h)));
    return out;
}

}  // namespace vellora::media::images
