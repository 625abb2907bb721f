/*
 * Builds the library's error values and their two texts: message for display and debug for the
 * variant with its payload. The image_error helpers all produce the Image kind, so callers can
 * tell them apart only by text.
 */
#include "libs/media/error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vellora::media {

namespace {
// Puts the text in double quotes and escapes quotes, backslashes, line feeds and carriage returns,
// so these cannot end or break the quoted form. Other characters pass through as they are.
std::string quote(std::string_view s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        if (c == '\n') { o += "\\n"; continue; }
        if (c == '\r') { o += "\\r"; continue; }
        o += c;
    }
    return o + "\"";
}
}  // namespace

std::string_view io_kind_name(IoKind k) {
    switch (k) {
        case IoKind::NotFound: return "NotFound";
        case IoKind::PermissionDenied: return "PermissionDenied";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::UnexpectedEof: return "UnexpectedEof";
        case IoKind::Other: break;
    }
    // Reached for Other and for a value outside the enumerators.
    return "Other";
}

// ENOENT, EACCES and EPERM get a kind of their own; other codes become Other, and the number in
// the message still identifies them.
IoError IoError::from_errno(int e) {
    IoKind k = e == ENOENT ? IoKind::NotFound : (e == EACCES || e == EPERM) ? IoKind::PermissionDenied : IoKind::Other;
    return {k, std::error_code(e, std::generic_category()).message() + " (system error " + std::to_string(e) + ")"};
}

std::string IoError::debug() const {
    return "Custom { kind: " + std::string(io_kind_name(kind)) + ", error: " + quote(message) + " }";
}

std::string MediaError::message() const {
    switch (kind) {
        case Kind::ColorExtract: return "Color extract error: '" + text + "'";
        // These kinds carry a complete sentence, so no prefix is added.
        case Kind::Image:
        case Kind::ImageSize:
        case Kind::Io: return text;
        case Kind::InvalidImage: return "Invalid image: '" + text + "'";
        // This kind has no payload, so text is ignored here and in debug.
        case Kind::UnsupportedType: return "Unsupported type";
        case Kind::WebP: return "WebP error: '" + text + "'";
    }
    return text;
}

std::string MediaError::debug() const {
    switch (kind) {
        case Kind::ColorExtract: return "ColorExtract(" + quote(text) + ")";
        case Kind::Image: return "Image(" + quote(text) + ")";
        case Kind::ImageSize: return "ImageSize(" + quote(text) + ")";
        case Kind::InvalidImage: return "InvalidImage(" + quote(text) + ")";
        // MediaError::io split the I/O error into io_kind and text; it is put together again here
        // so both forms of debug output agree.
        case Kind::Io: return "Io(" + IoError{io_kind, text}.debug() + ")";
        case Kind::UnsupportedType: return "UnsupportedType";
        case Kind::WebP: return "WebP(" + quote(text) + ")";
    }
    return {};
}

namespace image_error {
MediaError unsupported(std::string_view format) {
    return MediaError::image("The image format " + std::string(format) + " is not supported");
}
MediaError unrecognised() { return MediaError::image("The image format could not be determined"); }
MediaError decoding(std::string_view format, std::string_view detail) {
    return MediaError::image("Format error decoding " + std::string(format) + ": " + std::string(detail));
}
MediaError limits() { return MediaError::image("The image exceeds the decoding memory limit"); }
MediaError dimension_mismatch() {
    return MediaError::image("The Image's dimensions are either too small or too large");
}
}  // namespace image_error

// Returns an IoError, so a caller that reports a MediaError has to wrap it with MediaError::io.
IoError rgb_payload_error() {
    return IoError::invalid_data("Unable to create an RGB image from the decoded thumbnail payload");
}

bool fits_budget(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) { return platform::reserve_decode(w, h, bpp); }

}  // namespace vellora::media
