// The general image decoder: one adapter per format over the system codecs,
// small decoders of our own for the simple formats, and the decoder's own
// format guess from the first 16 bytes. Every adapter checks the header's
// size against the decode budget before it allocates pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/media/error.h"

namespace vellora::platform {
class FileSystem;
}  // namespace vellora::platform

namespace vellora::media::images {

enum class ImageFormat : std::uint8_t {
    Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi,
};
std::string_view format_name(ImageFormat f);  // "PNG", "JPEG", ...

// The decoder's own guess from the leading bytes (it looks at 16 at most).
std::optional<ImageFormat> decoder_guess(std::span<const std::uint8_t> head);

// Decodes `data` as `format`.
ImageResult decode_as(ImageFormat format, std::span<const std::uint8_t> data);

// Guess, then decode; an unrecognised format is the unrecognised-format error.
ImageResult decode_guessed(std::span<const std::uint8_t> data);

// Decodes the file at `path` as `format` without holding the file's bytes,
// for the formats whose codec reads as it decodes (PNG, TIFF); none for the
// others, which decode from bytes.
std::optional<ImageResult> decode_file_as(platform::FileSystem& files, ImageFormat format, const std::string& path);

// Adapters (each in its own file, with its codec's headers).
ImageResult decode_png(std::span<const std::uint8_t> data);
ImageResult decode_jpeg(std::span<const std::uint8_t> data);
ImageResult decode_gif(std::span<const std::uint8_t> data);
ImageResult decode_tiff(std::span<const std::uint8_t> data);
ImageResult decode_png_file(platform::FileSystem& files, const std::string& path);
ImageResult decode_tiff_file(platform::FileSystem& files, const std::string& path);
ImageResult decode_bmp(std::span<const std::uint8_t> data);
ImageResult decode_ico(std::span<const std::uint8_t> data);
ImageResult decode_pnm(std::span<const std::uint8_t> data);
ImageResult decode_tga(std::span<const std::uint8_t> data);
ImageResult decode_farbfeld(std::span<const std::uint8_t> data);
ImageResult decode_hdr(std::span<const std::uint8_t> data);
ImageResult decode_exr(std::span<const std::uint8_t> data);

}  // namespace vellora::media::images
