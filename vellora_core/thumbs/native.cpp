#include "vellora_core/thumbs/native.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "libs/system_api/image.h"
#include "vellora_core/img/processing.h"

namespace vellora::core::thumbs::native {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kNativeTarget = "vellora_core::thumbs::native";

Error native_failed(std::string text) { return Error::with_text(ErrorKind::MakeThumbnail, std::move(text)); }

std::string raw_text(const system_api::RawImage& raw) {
    static constexpr const char* kNames[] = {"Rgb",  "Rgba", "Bgr",  "Bgra", "Argb", "Abgr", "Rgbx",
                                             "Xbgr", "Xrgb", "Bgrx", "Rgbp", "Pbgr", "Prgb", "Bgrp"};
    return "w = " + std::to_string(raw.width) + ", h = " + std::to_string(raw.height) +
           ", len = " + std::to_string(raw.data.size()) + ", color = " + kNames[static_cast<int>(raw.format)];
}

// A fresh ".tmpXXXXXX" folder or file in the system's temporary folder,
// made exclusively so no other process can have placed it.
std::optional<std::string> native_temp_dir() {
    std::error_code ec;
    std::string tmpl = (stdfs::temp_directory_path(ec) / ".tmpXXXXXX").string();
    if (ec || !::mkdtemp(tmpl.data())) return std::nullopt;
    return tmpl;
}

std::optional<std::string> native_temp_file(const std::string& suffix) {
    std::error_code ec;
    std::string tmpl = (stdfs::temp_directory_path(ec) / (".tmpXXXXXX" + suffix)).string();
    if (ec) return std::nullopt;
    const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return tmpl;
}

Error native_io(std::error_code ec) { return Error::from_io(ec); }

// Icons the shell shares among the paths of a kind are made once per kind
// and size limit and kept encoded, a few kilobytes each: made anew for every
// file, each call held megabytes of pixels on every worker, and the process
// kept that memory. A first request for an icon is made while the others
// wait, so that they find it made.
class IconSet {
public:
    Result<media::EncodedThumbnail, Error> get(const std::optional<std::string>& key, std::uint32_t limit,
                                               const std::function<Result<media::EncodedThumbnail, Error>()>& make) {
        if (!key) return make();
        std::lock_guard lock(mu_);
        auto it = made_.find({*key, limit});
        if (it != made_.end()) return it->second;
        // Made on a thread of its own: the megabytes of pixels and encoder
        // state it frees stay with that thread's allocator arena, which the
        // next such thread takes over, instead of with every worker's.
        std::optional<Result<media::EncodedThumbnail, Error>> made;
        std::thread maker([&] {
            try {
                made.emplace(make());
            } catch (const std::bad_alloc&) {
                made.emplace(err(native_failed("Out of memory making an icon")));
            }
        });
        maker.join();
        if (*made && made_.size() < kMaxIcons) made_.emplace(std::pair(*key, limit), **made);
        return std::move(*made);
    }

private:
    static constexpr std::size_t kMaxIcons = 64;
    std::mutex mu_;
    std::map<std::pair<std::string, std::uint32_t>, media::EncodedThumbnail> made_;
};

IconSet& icon_set() {
    static IconSet* set = new IconSet();
    return *set;
}

Result<media::EncodedThumbnail, Error> make_icon_now(const std::string& path, std::uint32_t limit);
Result<media::EncodedThumbnail, Error> make_file_type_icon_now(std::string_view mime, std::uint32_t limit);

}  // namespace

Result<media::EncodedThumbnail, Error> make_thumbnail(const std::string& path, std::uint32_t limit) {
    std::error_code ec;
    const auto st = stdfs::status(path, ec);
    if (ec || !stdfs::exists(st)) return err(native_failed("File path not exists: " + path));
    if (stdfs::is_directory(st)) return err(native_failed("Path is not a normal file: " + path));
    auto raw = system_api::image::shell_thumbnail(system_api::linux_services(), path);
    if (!raw) return err(native_failed("Native make thumbnail failed"));
    log::debug(kNativeTarget, "Get thumbnail, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

Result<media::EncodedThumbnail, Error> make_icon(const std::string& path, std::uint32_t limit) {
    return icon_set().get(system_api::image::shell_icon_key(system_api::linux_services(), path), limit,
                          [&] { return make_icon_now(path, limit); });
}

namespace {

Result<media::EncodedThumbnail, Error> make_icon_now(const std::string& path, std::uint32_t limit) {
    std::error_code ec;
    std::string source = path;
    std::optional<std::string> dir;
    if (!stdfs::exists(stdfs::symlink_status(path, ec))) {
        const std::string name = stdfs::path(path).filename().string();
        if (name.empty()) return err(native_failed("Path has no file name: " + path));
        dir = native_temp_dir();
        if (!dir) return err(native_io(std::error_code(errno, std::generic_category())));
        source = (stdfs::path(*dir) / name).string();
        log::trace(kNativeTarget, "Creating temp file for icon making: " + source);
        FILE* f = std::fopen(source.c_str(), "wx");
        if (!f) {
            const int e = errno;
            stdfs::remove_all(*dir, ec);
            return err(native_io(std::error_code(e, std::generic_category())));
        }
        std::fclose(f);
    }
    auto raw = system_api::image::shell_icon(system_api::linux_services(), source);
    if (dir) {
        std::error_code rm;
        stdfs::remove_all(*dir, rm);
        if (rm) return err(native_io(rm));
    }
    if (!raw) return err(native_failed("Native make icon failed"));
    log::debug(kNativeTarget, "Get file icon, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

Result<media::EncodedThumbnail, Error> make_file_type_icon_now(std::string_view mime, std::uint32_t limit) {
    auto raw = file_type_icon(mime);
    if (!raw) return err(native_failed("Native make file type icon failed"));
    log::debug(kNativeTarget, "Get file type icon, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

}  // namespace

std::optional<system_api::RawImage> file_type_icon(std::string_view mime) {
    if (mime == "application/octet-stream") {
        auto file = native_temp_file(".tmp");
        if (!file) return std::nullopt;
        auto raw = system_api::image::shell_icon(system_api::linux_services(), *file);
        std::error_code ec;
        stdfs::remove(*file, ec);
        if (!raw) return std::nullopt;
        return std::move(*raw);
    }
    if (mime == "application/folder") {
        std::error_code ec;
        const auto tmp = stdfs::temp_directory_path(ec);
        if (ec) return std::nullopt;
        auto raw = system_api::image::shell_icon(system_api::linux_services(), tmp.string());
        if (!raw) return std::nullopt;
        return std::move(*raw);
    }
    return std::nullopt;
}

Result<media::EncodedThumbnail, Error> make_file_type_icon(std::string_view mime, std::uint32_t limit) {
    // A type's icon is the same for every file of the type.
    return icon_set().get("type/" + std::string(mime), limit, [&] { return make_file_type_icon_now(mime, limit); });
}

Result<media::EncodedThumbnail, Error> make_default_icon(std::uint32_t limit) {
    auto file = native_temp_file("");
    if (!file) return err(native_io(std::error_code(errno ? errno : EIO, std::generic_category())));
    auto r = make_icon(*file, limit);
    std::error_code ec;
    stdfs::remove(*file, ec);
    return r;
}

}  // namespace vellora::core::thumbs::native
