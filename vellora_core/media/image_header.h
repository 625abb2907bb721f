// Image headers read without decoding pixels: the format guess from leading
// bytes or an extension, the pixel size of many formats, the header layout the
// decoders report, and the EXIF orientation of JPEG data. Every size and
// offset in a file is checked against the bytes really there; a crafted or
// short header is an error, never a large allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/media/decoded_image.h"

namespace vellora::core::media {

// The formats the general decoder knows (content or extension guess), plus
// those only the header size reader knows.
enum class ImageFormat : std::uint8_t {
    Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi,
    Psd, Heif, Aseprite, Ktx2, Vtf,
};
std::string_view format_name(ImageFormat f);  // "PNG", "JPEG", ...

// Bounded random reads of an open file; never reads or holds more than asked.
class ByteSource {
public:
    explicit ByteSource(int fd, platform::FileSystem& files);
    std::uint64_t size() const { return size_; }
    // Exactly n bytes at offset, or an error for a short file.
    Result<std::string, std::string> read(std::uint64_t offset, std::size_t n) const;
    // Up to n bytes at offset (fewer near the end).
    std::string read_some(std::uint64_t offset, std::size_t n) const;

private:
    platform::FileSystem* files_;
    int fd_;
    std::uint64_t size_ = 0;
};

// The general decoder's own guess from the first 16 bytes (none when nothing
// matches); the media library's signature table is the narrower second chance.
std::optional<ImageFormat> decoder_guess(std::string_view head);
// Its guess from a lower-case extension without the dot.
std::optional<ImageFormat> format_from_extension(std::string_view ext);

using Dimensions = std::pair<std::uint64_t, std::uint64_t>;

// The header size reader: recognises the type from the leading bytes.
Result<Dimensions, std::string> header_size(const ByteSource& src);

struct HeaderInfo {
    Dimensions size;
    std::optional<ColorType> color_type;
};
// Size and layout of a file of the given format as its decoder reports them
// from the header; AVIF and QOI are not read here.
Result<HeaderInfo, std::string> decoder_header(ImageFormat format, const ByteSource& src);

// The EXIF Orientation (1..8) of JPEG data; none for a missing or invalid value.
std::optional<std::uint32_t> jpeg_exif_orientation(const ByteSource& src);

}  // namespace vellora::core::media
