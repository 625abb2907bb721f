/*
 * Turns an image file into a DecodedImage, with the reader chosen by MIME type. open_image runs
 * open_image_by_mime under the fault guard; that function checks the file with stat, then hands it
 * to a design-format reader, the system codec, the WebP loader or the general decoder. The readers
 * argument supplies both the design formats and the file system that reads go through; without it,
 * those formats are unsupported and the machine's file system is used.
 */
#include "vellora_core/media/image_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "libs/media/byte_reader.h"
#include "libs/media/images/decode.h"
#include "libs/media/images/load.h"
#include "libs/media/images/webp.h"
#include "libs/system_api/image.h"
#include "libs/system_api/services.h"
#include "platform/com_runtime.h"
#include "platform/decode_budget.h"
#include "platform/image_codecs.h"
#include "platform/file_system.h"
#include "vellora_core/media/image_header.h"

namespace vellora::core::media {
namespace {

namespace lib = ::vellora::media;

constexpr std::string_view kImageOpenTarget = "vellora_core::img::util";

// Without readers, the image paths read through the machine's file system.
::vellora::platform::FileSystem& image_files() { return *::vellora::platform::linux_file_system(); }

// The generic category reads the number as an errno value, which is what a failed stat passes in.
Error image_open_io_error(int e) { return Error::from_io(std::error_code(e, std::generic_category())); }

Error unsupported(std::string_view format) { return from_media_error(lib::image_error::unsupported(format)); }

Error no_reader() { return from_media_error(lib::MediaError::unsupported_type()); }

Result<std::vector<std::uint8_t>, Error> read_all(platform::FileSystem& files, const std::string& path) {
    auto bytes = lib::read_file(files, path);
    if (!bytes) return err(from_media_error(lib::MediaError::io(bytes.error())));
    return std::move(*bytes);
}

std::string lower(std::string s) {
    // std::tolower needs a value in the unsigned char range, so the parameter type matters: a byte
    // above 0x7F in a UTF-8 name could otherwise arrive as a negative number.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string extension_of(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory, so "/a.b/c" has no extension. Neither
    // has "c.", while "/a/c.tar.AI" gives "AI" with its case kept.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
    return path.substr(dot + 1);
}

}  // namespace

Error from_media_error(const lib::MediaError& e) {
    if (e.kind == lib::MediaError::Kind::Image) return Error::wrap(ErrorKind::Image, e.text, debug_quote(e.text));
    return Error::wrap(ErrorKind::Media, e.message(), e.debug());
}

Result<DecodedImage, Error> open_image(const std::string& path, std::string_view mime,
                                       DesignFormatReaders* readers, WantedSize wanted) {
    auto g = run_guarded([&] { return open_image_by_mime(path, mime, readers, wanted); });
    // An error returned by the reader is a normal value and leaves here unchanged. Only a run the
    // guard stopped goes on to the log and the general message.
    if (!g.failed) return std::move(*g.value);
    log::error(kImageOpenTarget, "Failed to open image", {{"error", g.fault.value_or("unknown error")}, {"path", path}});
    return err(Error::with_text(ErrorKind::InvalidImage, "Failed to open image"));
}

Result<DecodedImage, Error> open_image_by_mime(const std::string& path, std::string_view mime,
                                               DesignFormatReaders* r, WantedSize wanted) {
    platform::FileSystem& files = r ? r->files() : image_files();
    auto st = files.stat(path);
    // A missing or unreadable file ends here with its I/O error, so the branches below start from
    // a file that exists and is not empty.
    if (!st.ok()) return err(image_open_io_error(st.error().value()));
    if (st->size == 0) return err(Error::with_text(ErrorKind::InvalidImage, "PATH: " + path));

    if (mime == "image/psd" || mime == "application/psd" || mime == "application/photoshop" ||
        mime == "application/x-photoshop" || mime == "image/vnd.adobe.photoshop") {
        if (!r) return err(no_reader());
        return r->decode_psd_file(path);
    }
    if (mime == "image/jpeg") {
        // Set up before the system codec runs, so that failed() covers what that decode took.
        platform::DecodeAttempt system_decode;
        auto sys = decode_with_system_codec(path, files);
        if (sys) return std::move(*sys);
        // Its bytes and buffers are freed: they no longer count against the fallback's.
        system_decode.failed();
        // Logged even though the call may still succeed: the general decoder goes by content, so a
        // PNG labelled as JPEG opens on the next line.
        log::error(kImageOpenTarget, "Failed to decode jpeg image", {{"error", sys.error().debug()}});
        return decode_image_file(path, files);
    }
    if (mime == "image/webp") return decode_webp_file(path, files, wanted);
    // A failure here is final and comes back with the System kind; unlike JPEG, the general
    // decoder is not tried.
    if (mime == "image/heic" || mime == "image/heif") {
        // The codec takes the file's bytes in memory, reserved as they are read.
        auto sys = decode_with_system_codec(path, files);
        if (sys) return std::move(*sys);
        return err(Error::wrap(ErrorKind::System, sys.error().message(), sys.error().debug()));
    }
    if (mime == "image/svg+xml") return err(unsupported("SVG"));
    if (mime == "application/pdf") {
        // Illustrator files share the PDF MIME type, so the extension decides: "logo.AI" passes
        // and "logo.pdf" is refused, with or without readers.
        if (lower(extension_of(path)) != "ai")
            return err(Error::with_text(ErrorKind::InvalidImage, "The file is in PDF format, not AI"));
        return r ? r->read_ai_thumbnail(path) : Result<DecodedImage, Error>(err(no_reader()));
    }
    // No DDS decoder among the system codecs here, so DDS goes to the general decoder.
    if (mime == "application/postscript") {
        return r ? r->read_eps_thumbnail(path) : Result<DecodedImage, Error>(err(no_reader()));
    }
    if (mime == "application/x-indesign") {
        return r ? r->read_indesign_thumbnail(path) : Result<DecodedImage, Error>(err(no_reader()));
    }
    // Whatever matched no branch lands here, including a known type in capitals, since the
    // comparisons are case-sensitive.
    return decode_image_file(path, files);
}

Result<DecodedImage, Error> decode_image_file(const std::string& path, platform::FileSystem& files) {
    bool too_short = false;
    auto decoded = lib::images::decode_file(files, path, &too_short);
    if (decoded) return std::move(*decoded);
    // The flag is tested before the decoder's own error, so a file too short to identify is
    // reported as an I/O failure and not as an unknown format.
    if (too_short) return err(Error::from_io("failed to fill whole buffer", "UnexpectedEof"));
    return err(from_media_error(decoded.error()));
}

Result<DecodedImage, system_api::SystemError> decode_with_system_codec(const std::string& path, platform::FileSystem& files) {
    auto bytes = lib::read_file(files, path);
    if (!bytes) return err(system_api::SystemError::image("IO error: " + bytes.error().message));
    // Bytes only: the codecs and their apartment, no file call and no shell.
    system_api::Services codecs;
    codecs.com = &platform::default_com_runtime();
    codecs.codecs = &platform::linux_image_codecs();
    codecs.files = &files;
    auto img = system_api::image::decode_with_wic(codecs, {bytes->data(), bytes->size()});
    if (!img) return err(img.error());
    DecodedImage out{img->width, img->height,
                     img->kind == system_api::Image8::Kind::Rgb8 ? ColorType::Rgb8 : ColorType::Rgba8, {}};
    // Widening the first factor makes the whole product a size_t. A 40 x 30 Rgb8 image needs 3600
    // bytes.
    std::size_t n = std::size_t(out.width) * out.height * (out.color_type == ColorType::Rgb8 ? 3 : 4);
    // Must come before the resize, which would fill missing pixels with zeros and hide the short
    // buffer. Extra bytes at the end are cut off.
    if (img->data.size() < n) return err(system_api::SystemError::image("short image data"));
    img->data.resize(n);
    out.pixels = std::move(img->data);
    return out;
}

Result<DecodedImage, Error> decode_webp_file(const std::string& path, platform::FileSystem& files,
                                             WantedSize wanted) {
    auto bytes = read_all(files, path);
    if (!bytes) return err(bytes.error());
    auto img = lib::images::webp::load_webp(*bytes, wanted.limit, wanted.turned);
    if (!img) return err(from_media_error(img.error()));
    return std::move(*img);
}

}  // namespace vellora::core::media
