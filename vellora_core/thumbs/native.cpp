/*
 * Turns bitmaps from the desktop shell into encoded thumbnails, either from a file's own content
 * or from an icon. A content thumbnail is made anew on each call, while icons go through one
 * process-wide set that is looked up by key and size limit before the shell is asked for a bitmap.
 * Where the shell needs a path that does not exist, a short-lived file or folder is made in the
 * temporary folder and removed once the shell has answered. Shell bitmaps end in the same
 * conversion, which takes the caller's limit.
 */
#include "vellora_core/thumbs/native.h"

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "libs/system_api/image.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/img/processing.h"

namespace vellora::core::thumbs::native {
namespace {

namespace stdfs = std::filesystem;
using FsResultPath = platform::FsResult<stdfs::path>;
constexpr std::string_view kNativeTarget = "vellora_core::thumbs::native";

Error native_failed(std::string text) { return Error::with_text(ErrorKind::MakeThumbnail, std::move(text)); }

// Describes a bitmap for the debug log. The names are indexed by the format's numeric value, so
// their order must follow the enumerators of the raw format, and a new format needs a name here
// too.
std::string raw_text(const system_api::RawImage& raw) {
    static constexpr const char* kNames[] = {"Rgb",  "Rgba", "Bgr",  "Bgra", "Argb", "Abgr", "Rgbx",
                                             "Xbgr", "Xrgb", "Bgrx", "Rgbp", "Pbgr", "Prgb", "Bgrp"};
    return "w = " + std::to_string(raw.width) + ", h = " + std::to_string(raw.height) +
           ", len = " + std::to_string(raw.data.size()) + ", color = " + kNames[static_cast<int>(raw.format)];
}

// The system's temporary folder: $TMPDIR (or TMP, TEMP, TEMPDIR), else /tmp.
FsResultPath native_temp_root(platform::FileSystem& files) {
    stdfs::path root = "/tmp";
    for (const char* var : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* v = std::getenv(var); v && *v) {
            root = v;
            break;
        }
    }
    auto st = files.stat(root);
    if (!st.ok()) return err(st.error());
    if (!st.value().is_dir()) return err(std::make_error_code(std::errc::not_a_directory));
    return root;
}

// Each thread has its own generator, so no lock is needed. Names may still collide between threads
// or processes; native_temp_make deals with that by trying another.
std::string native_random_name(const std::string& suffix) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string name = ".tmp";
    // The array's size counts the closing null character, hence the minus one: the index stays
    // within the 62 letters and digits.
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
    return name + suffix;
}

// A fresh ".tmpXXXXXX" folder or file in the system's temporary folder,
// made exclusively so no other process can have placed it.
FsResultPath native_temp_make(platform::FileSystem& files, const std::string& suffix, bool folder) {
    auto root = native_temp_root(files);
    if (!root.ok()) return root;
    for (int attempt = 0;; ++attempt) {
        const stdfs::path p = root.value() / native_random_name(suffix);
        std::error_code ec;
        if (folder) {
            auto r = files.mkdir(p, 0700);
            if (r.ok()) return p;
            ec = r.error();
        } else {
            auto fd = files.open(p, O_RDWR | O_CREAT | O_EXCL, 0600);
            // The descriptor is closed at once because callers need only the path. The file stays
            // on disk, and removing it is the caller's duty.
            if (fd.ok()) {
                (void)files.close(std::move(fd).value());
                return p;
            }
            ec = fd.error();
        }
        // Only a name already taken is worth another try; other errors, such as a full disk, are
        // returned at once. Attempts count from 0, so the 101st taken name ends the loop with its
        // error.
        if (ec != std::errc::file_exists || attempt >= 100) return err(ec);
    }
}

Error native_io(std::error_code ec) { return Error::from_io(ec); }

// Icons the shell shares among the paths of a kind are made once per kind
// and size limit and kept encoded, a few kilobytes each: made anew for every
// file, each call held megabytes of pixels on every worker, and the process
// kept that memory. A first request for an icon is made while the others
// wait, so that they find it made.
class IconSet {
public:
    // Returns the kept icon for the key and limit, or runs `make` and keeps what it gives. The
    // lock is held while `make` runs, so `make` must not come back to this set: the mutex is not
    // recursive and the call would deadlock.
    Result<media::EncodedThumbnail, Error> get(const std::optional<std::string>& key, std::uint32_t limit,
                                               const std::function<Result<media::EncodedThumbnail, Error>()>& make) {
        // Without a key the icon cannot be shared, so it is made on the caller's thread, outside
        // the lock, and not kept.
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
                // An exception leaving a thread's function would end the process, so running out
                // of memory becomes an ordinary error for the caller.
                made.emplace(err(native_failed("Out of memory making an icon")));
            }
        });
        // The thread uses this call's locals by reference, so it must finish before they are read
        // or go out of scope.
        maker.join();
        // A failure is not kept, so the next request tries again. Once 64 icons are held, nothing
        // is evicted: further kinds are still made and returned, but anew on each request.
        if (*made && made_.size() < kMaxIcons) made_.emplace(std::pair(*key, limit), **made);
        return std::move(*made);
    }

private:
    static constexpr std::size_t kMaxIcons = 64;
    std::mutex mu_;
    std::map<std::pair<std::string, std::uint32_t>, media::EncodedThumbnail> made_;
};

// Allocated once and never destroyed, so a thread still making icons while the process exits does
// not find the set gone.
IconSet& icon_set() {
    static IconSet* set = new IconSet();
    return *set;
}

Result<media::EncodedThumbnail, Error> make_icon_now(const system_api::Services& system, const std::string& path,
                                                    std::uint32_t limit);
Result<media::EncodedThumbnail, Error> make_file_type_icon_now(const system_api::Services& system, std::string_view mime,
                                                              std::uint32_t limit);

}  // namespace

Result<media::EncodedThumbnail, Error> make_thumbnail(const system_api::Services& system, const std::string& path,
                                                     std::uint32_t limit) {
    platform::FileSystem& files = system.file_system();
    const auto st = files.stat(path);
    if (!st.ok()) return err(native_failed("File path not exists: " + path));
    if (st.value().is_dir()) return err(native_failed("Path is not a normal file: " + path));
    auto raw = system_api::image::shell_thumbnail(system, path);
    if (!raw) return err(native_failed("Native make thumbnail failed"));
    log::debug(kNativeTarget, "Get thumbnail, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

// The limit is part of the lookup: a.xlsx and b.XLSX at limit 321 share one icon, while c.xlsx at
// 123 gets a second one.
Result<media::EncodedThumbnail, Error> make_icon(const system_api::Services& system, const std::string& path,
                                                std::uint32_t limit) {
    return icon_set().get(system_api::image::shell_icon_key(system, path), limit,
                          [&] { return make_icon_now(system, path, limit); });
}

namespace {

Result<media::EncodedThumbnail, Error> make_icon_now(const system_api::Services& system, const std::string& path,
                                                    std::uint32_t limit) {
    platform::FileSystem& files = system.file_system();
    std::string source = path;
    std::optional<stdfs::path> dir;
    // A missing path gets an empty file of the same name in a fresh private folder, say
    // /tmp/.tmpAb12Cd/sheet.xlsx for /nowhere/sheet.xlsx. The folder, not the file, carries the
    // random part, so the shell sees the full name and its extension.
    if (!platform::exists_no_follow(files, path)) {
        const std::string name = stdfs::path(path).filename().string();
        if (name.empty()) return err(native_failed("Path has no file name: " + path));
        auto made = native_temp_make(files, "", true);
        if (!made.ok()) return err(native_io(made.error()));
        dir = made.value();
        source = (*dir / name).string();
        log::trace(kNativeTarget, "Creating temp file for icon making: " + source);
        auto f = files.open(source, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!f.ok()) {
            (void)fs::util::remove_dir_all(files, *dir);
            return err(native_io(f.error()));
        }
        (void)files.close(std::move(f).value());
    }
    auto raw = system_api::image::shell_icon(system, source);
    if (dir) VL_TRY(fs::util::remove_dir_all(files, *dir));
    if (!raw) return err(native_failed("Native make icon failed"));
    log::debug(kNativeTarget, "Get file icon, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

Result<media::EncodedThumbnail, Error> make_file_type_icon_now(const system_api::Services& system, std::string_view mime,
                                                              std::uint32_t limit) {
    auto raw = file_type_icon(system, mime);
    if (!raw) return err(native_failed("Native make file type icon failed"));
    log::debug(kNativeTarget, "Get file type icon, " + raw_text(*raw));
    return img::processing::thumbnail_from_raw(std::move(*raw), limit);
}

}  // namespace

// Gets a type's icon by showing the shell an example of it: an empty file for plain bytes, a
// folder for folders. Other types give no image, which make_file_type_icon_now reports as an
// error.
std::optional<system_api::RawImage> file_type_icon(const system_api::Services& system, std::string_view mime) {
    platform::FileSystem& files = system.file_system();
    if (mime == "application/octet-stream") {
        auto file = native_temp_make(files, ".tmp", false);
        if (!file.ok()) return std::nullopt;
        auto raw = system_api::image::shell_icon(system, file.value().string());
        (void)files.unlink(file.value());
        if (!raw) return std::nullopt;
        return std::move(*raw);
    }
    // The temporary folder itself serves as the example, so nothing is made and nothing must be
    // removed.
    if (mime == "application/folder") {
        const auto tmp = native_temp_root(files);
        if (!tmp.ok()) return std::nullopt;
        auto raw = system_api::image::shell_icon(system, tmp.value().string());
        if (!raw) return std::nullopt;
        return std::move(*raw);
    }
    return std::nullopt;
}

Result<media::EncodedThumbnail, Error> make_file_type_icon(const system_api::Services& system, std::string_view mime,
                                                          std::uint32_t limit) {
    // A type's icon is the same for every file of the type.
    return icon_set().get("type/" + std::string(mime), limit,
                          [&] { return make_file_type_icon_now(system, mime, limit); });
}

// The icon of an empty file whose name has no extension. The file must exist until make_icon
// returns, since both the key and the bitmap may be read from its path, and it is removed whether
// or not that succeeded.
Result<media::EncodedThumbnail, Error> make_default_icon(const system_api::Services& system, std::uint32_t limit) {
    platform::FileSystem& files = system.file_system();
    auto file = native_temp_make(files, "", false);
    if (!file.ok()) return err(native_io(file.error()));
    auto r = make_icon(system, file.value().string(), limit);
    (void)files.unlink(file.value());
    return r;
}

}  // namespace vellora::core::thumbs::native
