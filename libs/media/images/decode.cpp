/*
 * Recognises an image's format from its leading bytes and hands the data to the matching decoder.
 * decode_guessed chains the two steps, decoder_guess and then decode_as, while a caller that
 * already knows the format can go to decode_as directly. decode_file_as instead takes a path, for
 * the formats whose decoder can read from a file. No state is kept between calls.
 */
#include "libs/media/images/decode.h"

#include <cstring>

#include "libs/media/images/webp.h"
#include "platform/tiff_format.h"

namespace vellora::media::images {
namespace {

bool decode_starts(std::span<const std::uint8_t> h, std::string_view sig) {
    return h.size() >= sig.size() && std::memcmp(h.data(), sig.data(), sig.size()) == 0;
}

}  // namespace

std::string_view format_name(ImageFormat f) {
    // The enum value is the index, so the names must stand in the order of ImageFormat's
    // enumerators.
    static constexpr std::string_view kNames[] = {"PNG", "JPEG", "GIF", "WebP", "PNM", "TIFF", "TGA", "DDS",
                                                  "BMP", "ICO",  "HDR", "OpenEXR", "Farbfeld", "AVIF", "QOI"};
    return kNames[static_cast<int>(f)];
}

// No branch yields Tga, so decode_guessed never reaches the TGA decoder; a caller has to name that
// format itself.
std::optional<ImageFormat> decoder_guess(std::span<const std::uint8_t> head) {
    auto h = head.first(std::min<std::size_t>(head.size(), 16));
    if (decode_starts(h, "\x89PNG\r\n\x1A\n")) return ImageFormat::Png;
    if (decode_starts(h, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    if (decode_starts(h, "GIF87a") || decode_starts(h, "GIF89a")) return ImageFormat::Gif;
    // Bytes 4 to 7 are the RIFF size, which varies by file, so the two tags around it are compared
    // separately.
    if (h.size() >= 12 && decode_starts(h, "RIFF") && std::memcmp(h.data() + 8, "WEBP", 4) == 0) return ImageFormat::WebP;
    if (platform::is_tiff_signature(h.data(), h.size())) return ImageFormat::Tiff;
    if (decode_starts(h, "DDS ")) return ImageFormat::Dds;
    if (decode_starts(h, "BM")) return ImageFormat::Bmp;
    // The length is spelled out because the signature begins with a zero byte: read as a C string
    // it would be empty and match any input.
    if (decode_starts(h, std::string_view("\0\0\1\0", 4))) return ImageFormat::Ico;
    if (decode_starts(h, "#?RADIANCE") || decode_starts(h, "#?RGBE")) return ImageFormat::Hdr;
    if (decode_starts(h, "\x76\x2F\x31\x01")) return ImageFormat::OpenExr;
    if (decode_starts(h, "farbfeld")) return ImageFormat::Farbfeld;
    if (decode_starts(h, "qoif")) return ImageFormat::Qoi;
    if (h.size() >= 12 && std::memcmp(h.data() + 4, "ftyp", 4) == 0 &&
        (std::memcmp(h.data() + 8, "avif", 4) == 0 || std::memcmp(h.data() + 8, "avis", 4) == 0))
        return ImageFormat::Avif;
    if (h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7') return ImageFormat::Pnm;
    return std::nullopt;
}

ImageResult decode_as(ImageFormat format, std::span<const std::uint8_t> data) {
    switch (format) {
        case ImageFormat::Png: return decode_png(data);
        case ImageFormat::Jpeg: return decode_jpeg(data);
        case ImageFormat::Gif: return decode_gif(data);
        case ImageFormat::Tiff: return decode_tiff(data);
        case ImageFormat::WebP: {
            auto r = webp::decode_webp_rgba(data);
            if (!r) return err(image_error::decoding("WebP", r.error().text));
            return DecodedImage{r->width, r->height, ColorType::Rgba8, std::move(r->pixels)};
        }
        case ImageFormat::Bmp: return decode_bmp(data);
        case ImageFormat::Ico: return decode_ico(data);
        case ImageFormat::Pnm: return decode_pnm(data);
        case ImageFormat::Tga: return decode_tga(data);
        case ImageFormat::Farbfeld: return decode_farbfeld(data);
        case ImageFormat::Hdr: return decode_hdr(data);
        case ImageFormat::OpenExr: return decode_exr(data);
        case ImageFormat::Dds:
        case ImageFormat::Avif:
        // The guess recognises these three, but they have no decoder here; the error below can
        // still name the format.
        case ImageFormat::Qoi: break;
    }
    return err(image_error::unsupported(format_name(format)));
}

// An empty optional means the format has no file decoder and the caller must supply bytes; a
// decode that failed comes back as a filled optional holding the error.
std::optional<ImageResult> decode_file_as(platform::FileSystem& files, ImageFormat format, const std::string& path) {
    if (format == ImageFormat::Png) return decode_png_file(files, path);
    if (format == ImageFormat::Tiff) return decode_tiff_file(files, path);
    return std::nullopt;
}

ImageResult decode_guessed(std::span<const std::uint8_t> data) {
    auto f = decoder_guess(data);
    if (!f) return err(image_error::unrecognised());
    return decode_as(*f, data);
}

}  // namespace vellora::media::images
