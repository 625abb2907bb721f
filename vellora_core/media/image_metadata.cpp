/*
 * Finds an image's pixel size, and where possible its color layout and JPEG orientation, at the
 * lowest cost the type allows. The lower-cased extension picks the route: some types get a header
 * size read only, SVG has its own size reader, PostScript is opened as a picture, and the rest try
 * the header first. When that header attempt fails, WebP data is probed from its leading bytes and
 * other types are opened through open_image. The area comparison at the end is separate and works
 * on stored metadata values rather than files.
 */
#include "vellora_core/media/image_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/log.h"
#include "libs/codec/value.h"
#include "libs/media/images/webp.h"
#include "platform/decode_budget.h"
#include "platform/unique_fd.h"
#include "vellora_core/media/image_header.h"
#include "vellora_core/media/image_open.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/media/svg_size.h"

namespace vellora::core::media {
namespace {

constexpr std::string_view kTarget = "vellora_core::img::metadata";

// Lower-cased extension of the last path component, or "" when none.
std::string lower_extension(const std::string& path) {
    // A dot before the last slash belongs to a directory, so "a.d/file" yields "", while
    // "a.d/X.PNG" yields "png".
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = path.substr(dot + 1);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII path bytes can be where char is signed.
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return e;
}

// Content wins over the name: a PNG called x.jpg is read as PNG, and ext counts only when the
// leading bytes match nothing. An error here is not final, since image_metadata logs it and tries
// a slower route.
Result<ImageMetadata, Error> header_route(platform::FileSystem& files, const std::string& path, const std::string& ext) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    ByteSource src(fd->get(), files);
    auto format = decoder_guess(src.read_some(0, 32));
    if (!format) format = format_from_extension(ext);
    if (!format) return err(Error::wrap(ErrorKind::Image, "The image format could not be determined", "Unsupported"));
    if (*format == ImageFormat::Avif || *format == ImageFormat::Qoi) {
        std::string t = "The image format " + std::string(format_name(*format)) + " is not supported";
        return err(Error::wrap(ErrorKind::Image, t, debug_quote(t)));
    }
    ImageMetadata md;
    if (*format == ImageFormat::Jpeg) md.orientation = jpeg_exif_orientation(src);
    auto h = decoder_header(*format, src);
    if (!h) return err(Error::wrap(ErrorKind::Media, h.error(), debug_quote(h.error())));
    md.dimensions = h->size;
    md.color_type = h->color_type;
    return md;
}

std::string mime_for_path(const std::string& ext) {
    auto m = mime_by_extension(ext);
    return m ? std::string(*m) : std::string("application/octet-stream");
}

// The i32 cap also keeps entry_area_less from overflowing: two such factors multiply to less than
// 2^62, which fits in int64.
std::int64_t i32_key(const codec::Value& md, std::string_view key) {
    if (!md.is_object()) return 0;
    const codec::Value* v = md.find(key);
    if (!v) return 0;
    if (v->is_uint() && v->as_uint() <= std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return std::int64_t(v->as_uint());
    return 0;  // negative, float, string, or beyond i32: no area
}

}  // namespace

Result<ImageMetadata, Error> image_metadata(const std::string& path, DesignFormatReaders* readers) {
    const std::string ext = lower_extension(path);
    platform::FileSystem& files = readers ? readers->files() : *platform::linux_file_system();
    static constexpr std::string_view kHeaderOnly[] = {"avif", "avifs", "heic", "heif", "jxl", "psb", "psd", "tif"};
    // Only a failed open is an error for these types. An unreadable header still returns success,
    // with dimensions left at their default.
    if (std::find(std::begin(kHeaderOnly), std::end(kHeaderOnly), ext) != std::end(kHeaderOnly)) {
        auto fd = files.open(path, O_RDONLY);
        if (!fd.ok()) return err(Error::from_io(fd.error()));
        ImageMetadata md;
        if (auto d = header_size(ByteSource(fd->get(), files))) md.dimensions = *d;
        return md;
    }
    if (ext == "svg") {
        auto fd = files.open(path, O_RDONLY);
        if (!fd.ok()) return err(Error::from_io(fd.error()));
        auto s = svg::read_size(files, fd->get());
        ImageMetadata md;
        // An SVG without a readable size is likewise a success without dimensions.
        if (s) md.dimensions = {s->width, s->height};
        return md;
    }

    // A picture decoded for its size counts against the decode memory until
    // it is dropped, as the thumbnail step's does.
    platform::DecodeScope memory;
    const std::string mime = mime_for_path(ext);
    // No header reader knows PostScript: its preview, else its header comments' size.
    if (mime == "application/postscript") {
        // If both the preview and the header comments fail, the caller gets the error from this
        // open, not the one from eps_size.
        auto img = open_image(path, mime, readers);
        ImageMetadata md;
        if (img) {
            md.dimensions = {img->width, img->height};
            md.color_type = img->color_type;
            return md;
        }
        if (!readers) return err(img.error());
        auto size = readers->eps_size(path);
        if (!size || !*size) return err(img.error());
        md.dimensions = {(*size)->first, (*size)->second};
        return md;
    }

    // Orientation is set only on this route; the fallbacks below leave it at its default.
    auto fast = header_route(files, path, ext);
    if (fast) return fast;
    log::debug(kTarget, "Failed to fast parse image dimensions " + debug_quote(path) +
                           ", fallback to slow parsing: " + fast.error().log_debug());

    // The test uses the extension's type, so WebP data under another name goes to open_image
    // instead. A failed probe is returned as the error, with no further fallback.
    if (mime == "image/webp") {
        auto fd = files.open(path, O_RDONLY);
        if (!fd.ok()) return err(Error::from_io(fd.error()));
        ByteSource src(fd->get(), files);
        // The features sit in the first chunks; the probe needs no more.
        std::string head = src.read_some(0, 64 * 1024);
        auto dims = ::vellora::media::images::webp::webp_dimensions(
            {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
        if (!dims) return err(from_media_error(dims.error()));
        ImageMetadata md;
        md.dimensions = {dims->first, dims->second};
        md.color_type = ColorType::Rgba8;
        return md;
    }
    auto img = open_image(path, mime, readers);
    if (!img) return err(img.error());
    ImageMetadata md;
    md.dimensions = {img->width, img->height};
    md.color_type = img->color_type;
    return md;
}

// Orders entries by pixel area, smallest first. A missing or unusable side counts as 0, so such
// entries tie with each other and sort before any real area. 100000 x 100000 gives 10^10, beyond
// 32 bits but exact here.
bool entry_area_less(const codec::Value& a, const codec::Value& b) {
    auto area = [](const codec::Value& m) { return i32_key(m, "image_width") * i32_key(m, "image_height"); };
    return area(a) < area(b);
}

}  // namespace vellora::core::media
