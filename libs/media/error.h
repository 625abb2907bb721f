// The media library's one error type. Every reader returns a decoded image or
// one of these; the core wraps it as its Media error.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "libs/media/decoded_image.h"
#include "platform/decode_budget.h"

namespace vellora::media {

enum class IoKind : std::uint8_t { NotFound, PermissionDenied, InvalidData, InvalidInput, UnexpectedEof, Other };

// An I/O error: a kind and its message (the display text).
struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;

    static IoError from_errno(int e);
    static IoError eof(std::string message = "failed to fill whole buffer") {
        return {IoKind::UnexpectedEof, std::move(message)};
    }
    static IoError invalid_data(std::string message) { return {IoKind::InvalidData, std::move(message)}; }
    std::string debug() const;
};
std::string_view io_kind_name(IoKind k);

struct MediaError {
    enum class Kind : std::uint8_t { ColorExtract, Image, ImageSize, InvalidImage, Io, UnsupportedType, WebP };
    Kind kind = Kind::UnsupportedType;
    std::string text;                 // carried text, or the carried error's own text
    IoKind io_kind = IoKind::Other;   // for Io

    static MediaError color_extract(std::string t) { return {Kind::ColorExtract, std::move(t)}; }
    static MediaError image(std::string t) { return {Kind::Image, std::move(t)}; }
    static MediaError image_size(std::string t) { return {Kind::ImageSize, std::move(t)}; }
    static MediaError invalid_image(std::string t) { return {Kind::InvalidImage, std::move(t)}; }
    static MediaError io(IoError e) { return {Kind::Io, std::move(e.message), e.kind}; }
    static MediaError unsupported_type() { return {Kind::UnsupportedType, {}}; }
    static MediaError webp(std::string t) { return {Kind::WebP, std::move(t)}; }

    std::string message() const;  // display form
    std::string debug() const;    // variant name with its payload
};

template <class T>
using MediaResult = Result<T, MediaError>;
using ImageResult = Result<DecodedImage, MediaError>;

// Errors of the image decoding layer (carried as MediaError::Image).
namespace image_error {
MediaError unsupported(std::string_view format);        // "The image format SVG is not supported"
MediaError unrecognised();                               // no format matched
MediaError decoding(std::string_view format, std::string_view detail);
MediaError limits();                                     // over the decode budget
MediaError dimension_mismatch();                         // buffer cannot fill the image
}  // namespace image_error

// The I/O error for raw preview pixels that cannot fill an RGB image.
IoError rgb_payload_error();

// Decoder allocations never exceed this many bytes: the process's one budget.
inline constexpr std::uint64_t kDecodeBudget = platform::kDecodeBudget;

// True when w x h pixels of `bpp` bytes fit the budget (and neither is 0).
// Inside a guarded decode the bytes are also reserved from the memory the
// process's decodes share, waiting for room while others hold it.
bool fits_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bpp);

}  // namespace vellora::media
