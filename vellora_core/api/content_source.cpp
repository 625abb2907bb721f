#include "vellora_core/api/content_source.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/base64.h"
#include "base/log.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/url.h"
#include "libs/fs_watch/ignore.h"
#include "vellora_core/fs/path.h"

namespace vellora::core::api::create_entry {
namespace {

constexpr std::string_view kContentSourceTarget = "vellora_core::api::create_entry";

Error io_code(const std::error_code& ec) { return Error::from_io(ec); }

std::string unsupported(std::string_view url) { return "Source URL is not supported, " + std::string(url); }

// Both canonical; `inner` equal to or below `root`, component-wise.
bool lies_within(const stdfs::path& root, const stdfs::path& inner) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}

std::optional<stdfs::path> real_path(platform::FileSystem& files, const stdfs::path& p) {
    auto r = files.real_path(p);
    if (!r.ok()) return std::nullopt;
    return r.value();
}

}  // namespace

Result<void, Error> write_file(platform::FileSystem& files, const stdfs::path& path, const std::uint8_t* bytes,
                               std::size_t size) {
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return err(io_code(fd.error()));
    auto r = files.allocate(fd.value().get(), size);
    if (r.ok())
        r = platform::write_all(files, fd.value().get(),
                                std::string_view(reinterpret_cast<const char*>(bytes), size));
    // Synced before the entry's row can point at it: a crash after the row
    // commits must not leave the user's upload empty.
    if (r.ok()) r = files.fsync(fd.value().get());
    auto c = files.close(std::move(fd).value());
    if (!r.ok()) return err(io_code(r.error()));
    if (!c.ok()) return err(io_code(c.error()));
    return {};
}

Result<stdfs::path, Error> local_source_path(platform::FileSystem& files, std::string_view url, bool tempfile,
                                             const stdfs::path& temp_root) {
    const std::string_view prefix = tempfile ? "tempfile://" : "file://";
    if (url.size() < prefix.size() || url.substr(0, prefix.size()) != prefix)
        return err(Error::with_text(ErrorKind::InvalidUrl, unsupported(url)));
    // The rest is the path as written: "file:///a/b" is "/a/b". A path that is
    // not absolute would depend on the working folder, so it is refused.
    stdfs::path path(std::string(url.substr(prefix.size())));
    if (!path.is_absolute()) return err(Error::with_text(ErrorKind::InvalidUrl, unsupported(url)));
    if (!files.stat(path).ok())
        return err(Error::with_text(ErrorKind::InvalidPath, "Path does not exist, " + path.string()));
    if (tempfile) {
        // A temporary file is moved away from where it is: only files the
        // program itself wrote into its own temporary folder qualify.
        auto real = real_path(files, path);
        auto root = temp_root.empty() ? std::nullopt : real_path(files, temp_root);
        if (!real || !root || !lies_within(*root, *real) || *real == *root)
            return err(Error::with_text(ErrorKind::InvalidUrl, unsupported(url)));
    }
    return path;
}

bool within_folders(platform::FileSystem& files, const stdfs::path& path, const std::vector<stdfs::path>& folders) {
    const stdfs::path inner = real_path(files, path).value_or(path.lexically_normal());
    for (const auto& f : folders) {
        if (f.empty()) continue;
        if (lies_within(real_path(files, f).value_or(f.lexically_normal()), inner)) return true;
    }
    return false;
}

Result<std::vector<std::uint8_t>, Error> decode_data_url(std::string_view url) {
    auto comma = url.find(',');
    if (comma == std::string_view::npos)
        return err(Error::with_text(ErrorKind::InvalidUrl, "data URL without a comma"));
    std::string_view text = url.substr(comma + 1);
    auto bytes = base64::decode_lenient(text);
    if (!bytes) return err(Error::with_text(ErrorKind::InvalidUrl, "data URL payload is not Base64"));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::string> referer_for(const std::vector<RefererRow>& table, std::string_view u,
                                       const std::optional<std::string>& link) {
    if (auto parsed = url::parse(u); parsed.ok() && !parsed.value().host.empty()) {
        for (const auto& row : table)
            if (!row.host_text.empty() && parsed.value().host.find(row.host_text) != std::string::npos) return row.page;
    }
    if (link) {
        if (auto l = url::parse(*link); l.ok()) {
            std::string origin = l.value().origin();
            if (origin != "null") return origin;
        }
    }
    return std::nullopt;
}

Result<void, Error> ensure_dir_locked(platform::FileSystem& files, const fs_watch::IgnoreRules* ignores,
                                      const stdfs::path& path) {
    if (files.stat(path).ok()) return {};
    std::optional<fs_watch::LockdownGuard> guard;
    if (ignores) guard.emplace(ignores->lockdown_new_path(path.string()));
    if (files.stat(path).ok()) return {};
    if (auto r = platform::create_directories(files, path); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

Result<std::optional<db::Entry>, Error> fetch_content(platform::FileSystem& files, const fs_watch::IgnoreRules* ignores,
                                                      const SourceServices& services, FetchRequest req) {
    using R = std::optional<db::Entry>;
    switch (req.kind) {
        case SourceKind::Bytes: {
            const auto& d = *req.data;
            if (auto w = write_file(files, req.cache_path, d.data(), d.size()); !w.ok()) {
                (void)files.unlink(req.cache_path);  // a torn copy is no one's
                return err(std::move(w).error());
            }
            return R{};
        }
        case SourceKind::Download: {
            log::debug(kContentSourceTarget, "API downloading file: " + req.url + " => " + req.cache_path.string());
            if (!services.downloader)
                return err(Error::with_text(ErrorKind::HttpApi, "no HTTP client for " + req.url));
            if (auto d = services.downloader->download_file(req.url, referer_for(services.referers, req.url, req.link),
                                                            req.cache_path);
                !d.ok()) {
                (void)files.unlink(req.cache_path);
                return err(std::move(d).error());
            }
            return R{};
        }
        case SourceKind::DataImage: {
            VL_TRY_ASSIGN(auto bytes, decode_data_url(req.url));
            if (auto w = write_file(files, req.cache_path, bytes.data(), bytes.size()); !w.ok()) {
                (void)files.unlink(req.cache_path);
                return err(std::move(w).error());
            }
            return R{};
        }
        case SourceKind::TempFile:
        case SourceKind::Local: break;
    }
    const bool temp = req.kind == SourceKind::TempFile;
    VL_TRY_ASSIGN(auto path, local_source_path(files, req.url, temp, services.temp_root));
    auto st = files.stat(path);
    if (!st.ok()) return err(Error::with_text(ErrorKind::InvalidPath, "Path does not exist, " + path.string()));
    if (st.value().is_dir()) {
        auto folder = fs::path::available_path(files, req.target_path);
        const bool made = req.parent_mode != db::SyncMode::OnlyOnline && !files.lstat(folder).ok();
        if (req.parent_mode != db::SyncMode::OnlyOnline) VL_TRY(ensure_dir_locked(files, ignores, folder));
        auto entry = services.ensure_folder_entry
                         ? services.ensure_folder_entry(folder)
                         : Result<db::Entry, Error>(err(Error::with_text(ErrorKind::InvalidPath,
                                                                         "Can not create folder entry: " + folder.string())));
        if (!entry.ok()) {
            // A folder made here without its entry would be one the library
            // does not know of: it goes again (only while still empty).
            if (made) {
                std::optional<fs_watch::LockdownGuard> guard;
                if (ignores) guard.emplace(ignores->lockdown_exactly_one(folder.native()));
                (void)files.rmdir(folder);
            }
            return err(std::move(entry).error());
        }
        return R{std::move(entry).value()};
    }
    if (!st.value().is_regular())
        return err(Error::with_text(ErrorKind::InvalidPath, "Not a regular file, " + path.string()));
    if (temp) {
        VL_TRY(file_ops::move_path(files, path, req.cache_path));
    } else if (req.is_move) {
        // A plain rename: a source on another volume fails rather than being copied.
        if (auto r = files.rename(path, req.cache_path); !r.ok()) return err(io_code(r.error()));
    } else {
        // Copied through a synced temporary name, never the source touched.
        auto r = file_ops::copy_path(files, path, req.cache_path, file_ops::Overwrite::Replace);
        if (!r.ok()) return err(std::move(r).error());
    }
    return R{};
}

}  // namespace vellora::core::api::create_entry
