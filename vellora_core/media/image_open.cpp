#include "vellora_core/media/image_open.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/log.h"
#include "libs/system_api/image.h"
#include "vellora_core/media/image_header.h"

namespace vellora::core::media {
namespace {

constexpr std::string_view kTarget = "vellora_core::img::util";

Error io_error(int e) { return Error::from_io(std::error_code(e, std::generic_category())); }

Error image_error(std::string text) { return Error::wrap(ErrorKind::Image, text, debug_quote(text)); }

Error media_error(std::string text) { return Error::wrap(ErrorKind::Media, text, debug_quote(text)); }

Error unsupported(std::string_view format) {
    return image_error("The image format " + std::string(format) + " is not supported");
}

Result<std::string, int> read_all(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return err(e);
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

bool too_large(std::uint64_t w, std::uint64_t h, std::uint64_t bytes_per_pixel) {
    return w == 0 || h == 0 || w > kMaxDecodeBytes || h > kMaxDecodeBytes ||
           w * h > kMaxDecodeBytes / bytes_per_pixel;
}

Result<DecodedImage, Error> decode_png(const std::string& bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return err(image_error(std::string("PNG: ") + img.message));
    if (too_large(img.width, img.height, 4)) {
        png_image_free(&img);
        return err(image_error("PNG: image too large"));
    }
    img.format = PNG_FORMAT_RGBA;
    DecodedImage out{img.width, img.height, ColorType::Rgba8, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr))
        return err(image_error(std::string("PNG: ") + img.message));
    return out;
}

Result<DecodedImage, Error> decode_jpeg(const std::string& bytes) {
    tjhandle h = tjInitDecompress();
    if (!h) return err(image_error("JPEG: decoder unavailable"));
    int w = 0, ht = 0, sub = 0, cs = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    auto size = static_cast<unsigned long>(bytes.size());
    Result<DecodedImage, Error> res = err(image_error("JPEG: decode failed"));
    if (tjDecompressHeader3(h, data, size, &w, &ht, &sub, &cs) != 0) {
        res = err(image_error(std::string("JPEG: ") + tjGetErrorStr2(h)));
    } else if (too_large(std::uint64_t(w), std::uint64_t(ht), 3)) {
        res = err(image_error("JPEG: image too large"));
    } else {
        bool grey = cs == TJCS_GRAY;
        DecodedImage out{std::uint32_t(w), std::uint32_t(ht), grey ? ColorType::L8 : ColorType::Rgb8, {}};
        out.pixels.resize(std::size_t(w) * std::size_t(ht) * (grey ? 1 : 3));
        if (tjDecompress2(h, data, size, out.pixels.data(), w, 0, ht, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0)
            res = err(image_error(std::string("JPEG: ") + tjGetErrorStr2(h)));
        else
            res = std::move(out);
    }
    tjDestroy(h);
    return res;
}

Result<DecodedImage, Error> decode_webp_bytes(const std::string& bytes) {
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures f;
    VP8StatusCode st = WebPGetFeatures(data, bytes.size(), &f);
    if (st != VP8_STATUS_OK)
        return err(media_error("WebP error: 'WebP error: Failed to get features: " + std::to_string(int(st)) + "'"));
    if (too_large(std::uint64_t(f.width), std::uint64_t(f.height), 4)) return err(media_error("WebP: image too large"));
    DecodedImage out{std::uint32_t(f.width), std::uint32_t(f.height), ColorType::Rgba8, {}};
    out.pixels.resize(std::size_t(f.width) * std::size_t(f.height) * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), f.width * 4))
        return err(media_error("WebP error: 'decode failed'"));
    return out;
}

void silent_tiff_handler(const char*, const char*, va_list) {}

Result<DecodedImage, Error> decode_tiff(const std::string& path) {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(silent_tiff_handler);
        TIFFSetWarningHandler(silent_tiff_handler);
    });
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return err(image_error("TIFF: cannot read file"));
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    if (too_large(w, h, 4)) {
        TIFFClose(t);
        return err(image_error("TIFF: image too large"));
    }
    DecodedImage out{w, h, ColorType::Rgba8, {}};
    out.pixels.resize(std::size_t(w) * h * 4);
    int ok = TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<std::uint32_t*>(out.pixels.data()),
                                       ORIENTATION_TOPLEFT, 0);
    TIFFClose(t);
    if (!ok) return err(image_error("TIFF: decode failed"));
    return out;  // ABGR words in host order are RGBA bytes on little-endian hosts
}

// The general decoder for one format.
Result<DecodedImage, Error> decode_as(ImageFormat format, const std::string& path) {
    switch (format) {
        case ImageFormat::Png:
        case ImageFormat::Jpeg:
        case ImageFormat::WebP: {
            auto bytes = read_all(path);
            if (!bytes) return err(image_error(std::error_code(bytes.error(), std::generic_category()).message()));
            if (format == ImageFormat::Png) return decode_png(*bytes);
            if (format == ImageFormat::Jpeg) return decode_jpeg(*bytes);
            auto r = decode_webp_bytes(*bytes);
            if (!r) return err(image_error(r.error().text()));
            return r;
        }
        case ImageFormat::Tiff: return decode_tiff(path);
        default: return err(unsupported(format_name(format)));
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string extension_of(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
    return path.substr(dot + 1);
}

Result<DecodedImage, Error> design(std::string_view what) {
    return err(media_error(std::string(what) + " reader is not available"));
}

}  // namespace

Result<DecodedImage, Error> open_image(const std::string& path, std::string_view mime,
                                       DesignFormatReaders* readers) {
    auto g = run_guarded([&] { return open_image_by_mime(path, mime, readers); });
    if (g.value) return std::move(*g.value);
    log::error(kTarget, "Failed to open image", {{"error", g.fault}, {"path", path}});
    return err(Error::with_text(ErrorKind::InvalidImage, "Failed to open image"));
}

Result<DecodedImage, Error> open_image_by_mime(const std::string& path, std::string_view mime,
                                               DesignFormatReaders* r) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return err(io_error(errno));
    if (st.st_size == 0) return err(Error::with_text(ErrorKind::InvalidImage, "PATH: " + path));

    if (mime == "image/psd" || mime == "application/psd" || mime == "application/photoshop" ||
        mime == "application/x-photoshop" || mime == "image/vnd.adobe.photoshop") {
        auto bytes = read_all(path);
        if (!bytes) return err(Error::wrap(ErrorKind::Media, std::error_code(bytes.error(), std::generic_category()).message(), "Io"));
        if (!r) return design("PSD");
        auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
        return r->decode_psd({p, bytes->size()});
    }
    if (mime == "image/jpeg") {
        auto sys = decode_with_system_codec(path);
        if (sys) return std::move(*sys);
        log::error(kTarget, "Failed to decode jpeg image", {{"error", sys.error().debug()}});
        return decode_image_file(path);
    }
    if (mime == "image/webp") return decode_webp_file(path);
    if (mime == "image/heic" || mime == "image/heif") {
        auto sys = decode_with_system_codec(path);
        if (sys) return std::move(*sys);
        return err(Error::wrap(ErrorKind::System, sys.error().message(), sys.error().debug()));
    }
    if (mime == "image/svg+xml") return err(unsupported("SVG"));
    if (mime == "application/pdf") {
        if (lower(extension_of(path)) != "ai")
            return err(Error::with_text(ErrorKind::InvalidImage, "The file is in PDF format, not AI"));
        return r ? r->read_ai_thumbnail(path) : design("AI");
    }
    // No DDS decoder among the system codecs here, so DDS goes to the general decoder.
    if (mime == "application/postscript") {
        return r ? r->read_eps_thumbnail(path) : design("EPS");
    }
    if (mime == "application/x-indesign") {
        return r ? r->read_indesign_thumbnail(path) : design("InDesign");
    }
    return decode_image_file(path);
}

Result<DecodedImage, Error> decode_image_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(image_error(std::error_code(errno, std::generic_category()).message()));
    ByteSource src(fd);
    std::string head = src.read_some(0, 8192);
    ::close(fd);
    auto guessed = guess_format(head);
    auto first = guessed ? decode_as(*guessed, path) : Result<DecodedImage, Error>(err(image_error("The image format could not be determined")));
    if (first) return first;
    log::error(kTarget, "Failed to open image: " + path + ", Error: " + first.error().text());

    int fd2 = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd2 < 0) return err(io_error(errno));
    ByteSource src2(fd2);
    auto magic = src2.read(0, 20);
    ::close(fd2);
    if (!magic) return err(Error::from_io(magic.error(), "UnexpectedEof"));
    auto recognised = guess_format(*magic);
    if (!recognised) return err(Error::wrap(ErrorKind::Media, "Invalid image: 'unknown format'", "UnsupportedType"));
    if (!guessed || *guessed != *recognised) return decode_as(*recognised, path);
    return first;
}

Result<DecodedImage, system_api::SystemError> decode_with_system_codec(const std::string& path) {
    auto bytes = read_all(path);
    if (!bytes)
        return err(system_api::SystemError::image("IO error: " +
                                                  std::error_code(bytes.error(), std::generic_category()).message()));
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
    auto img = system_api::image::decode_with_wic(system_api::linux_services(), {p, bytes->size()});
    if (!img) return err(img.error());
    DecodedImage out{img->width, img->height,
                     img->kind == system_api::Image8::Kind::Rgb8 ? ColorType::Rgb8 : ColorType::Rgba8, {}};
    std::size_t n = std::size_t(out.width) * out.height * (out.color_type == ColorType::Rgb8 ? 3 : 4);
    if (img->data.size() < n) return err(system_api::SystemError::image("short image data"));
    img->data.resize(n);
    out.pixels = std::move(img->data);
    return out;
}

Result<DecodedImage, Error> decode_webp_file(const std::string& path) {
    auto bytes = read_all(path);
    if (!bytes) return err(Error::wrap(ErrorKind::Media, std::error_code(bytes.error(), std::generic_category()).message(), "Io"));
    return decode_webp_bytes(*bytes);
}

}  // namespace vellora::core::media
