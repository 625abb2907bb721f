// Plugin archives are outside input: each member is checked before a byte of
// it lands, and everything lands in a staging folder first, so that a bad
// archive or a failed download leaves the plugins folder as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <memory>
#include <set>

#include "base/log.h"
#include "base/thread_guard.h"
#include "vellora_uix/plugins/files.h"
#include "vellora_uix/plugins/repository.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Workers that inflate a large archive side by side.
constexpr std::size_t kExtractWorkers = 2;

std::string os_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The member's path as plain components below the extraction folder.
Result<std::vector<std::string>, std::string> member_parts(const char* raw) {
    if (!raw || !*raw) return err(std::string("member without a name"));
    std::string_view name(raw);
    if (name.front() == '/') return err("absolute member path: " + std::string(name));
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (!plain_name(part)) return err("member path leaves the plugins folder: " + std::string(name));
        parts.emplace_back(part);
    }
    if (parts.empty()) return err("member without a name");
    return parts;
}

// The folders made so far (relative paths), so that each is made once.
using MadeDirs = std::set<std::string>;

Result<void, std::string> make_dirs(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                                    MadeDirs& made) {
    fs::path p = root;
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
        rel += parts[i];
        rel += '/';
        if (made.count(rel)) continue;
        made.insert(rel);
        if (::mkdir(p.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) return err("cannot create " + p.string() + ": " + os_text(errno));
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err("not a folder: " + p.string());
    }
    return {};
}

}  // namespace

namespace {

struct Shared {
    std::atomic<std::uint64_t> written{0};  // bytes written by every worker
    std::atomic<bool> stop{false};          // a worker failed: the others end
};

std::string archive_text(struct archive* a, const char* fallback) {
    const char* e = archive_error_string(a);
    return e ? e : fallback;
}

// One worker's share: every member is checked, the files whose name hashes
// to `part` are written. Members of one name all fall to one worker, so a
// later one still replaces an earlier one.
Result<void, std::string> extract_part(const fs::path& archive_path, const fs::path& into, std::size_t part,
                                       std::size_t parts, Shared& shared) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return err(std::string("out of memory"));
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return err(archive_text(a.get(), "cannot open archive"));
    }
    std::uint64_t members = 0, declared_total = 0;
    MadeDirs made;
    std::vector<char> buffer(1 << 16);
    while (!shared.stop.load(std::memory_order_relaxed)) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(archive_text(a.get(), "unreadable archive"));
        if (++members > kMaxArchiveMembers) return err(std::string("more than 10000 members"));
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name) name = archive_entry_pathname(entry);
        VL_TRY_ASSIGN(auto parts_of_name, member_parts(name));
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return err("link member: " + std::string(name));
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFDIR && type != AE_IFREG) return err("member is not a file or a folder: " + std::string(name));
        if (archive_entry_size_is_set(entry)) {
            const auto declared = archive_entry_size(entry);
            if (declared < 0 || static_cast<std::uint64_t>(declared) > kMaxArchiveBytes - declared_total) {
                return err(std::string("more than 1 GiB uncompressed"));
            }
            declared_total += static_cast<std::uint64_t>(declared);
        }
        std::string key;
        for (const auto& p : parts_of_name) key += p + "/";
        if (std::hash<std::string>{}(key) % parts != part) continue;
        if (type == AE_IFDIR) {
            VL_TRY(make_dirs(into, parts_of_name, parts_of_name.size(), made));
            continue;
        }
        VL_TRY(make_dirs(into, parts_of_name, parts_of_name.size() - 1, made));
        fs::path target = into;
        for (const auto& p : parts_of_name) target /= p;
        // A second member of the same name replaces the first, never through a link.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST && ::unlink(target.c_str()) == 0) {
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) return err("cannot create " + target.string() + ": " + os_text(errno));
        while (true) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                ::close(fd);
                return err(archive_text(a.get(), "read failed"));
            }
            if (shared.written.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) > kMaxArchiveBytes) {
                ::close(fd);
                return err(std::string("more than 1 GiB uncompressed"));
            }
            std::size_t done = 0;
            while (done < static_cast<std::size_t>(n)) {
                const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n) - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    const int e = errno;
                    ::close(fd);
                    return err("cannot write " + target.string() + ": " + os_text(e));
                }
                done += static_cast<std::size_t>(w);
            }
        }
        if (::close(fd) != 0) return err("cannot write " + target.string() + ": " + os_text(errno));
    }
    return {};
}

}  // namespace

Result<void, std::string> extract_zip(const fs::path& archive_path, const fs::path& into) {
    if (::mkdir(into.c_str(), 0755) != 0) return err("cannot create " + into.string() + ": " + os_text(errno));
    std::error_code ec;
    const auto size = fs::file_size(archive_path, ec);
    // Small archives in one pass; larger ones inflate on a few workers.
    const std::size_t parts = ec || size < (std::uint64_t{4} << 20) ? 1 : kExtractWorkers;
    Shared shared;
    std::vector<std::optional<std::string>> failures(parts);
    std::vector<std::thread> workers;
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            workers.push_back(thread::spawn("plugin-extract", [&, k] {
                auto r = extract_part(archive_path, into, k, parts, shared);
                if (!r) {
                    failures[k] = r.error();
                    shared.stop = true;
                }
            }));
        } catch (const std::system_error& e) {
            failures[k] = std::string("cannot start a worker: ") + e.what();
            shared.stop = true;
        }
    }
    if (auto r = extract_part(archive_path, into, 0, parts, shared); !r) {
        failures[0] = r.error();
        shared.stop = true;
    }
    for (auto& w : workers) w.join();
    for (auto& f : failures) {
        if (f) return err(*f);
    }
    // A worker that started late may have seen the stop before its first member.
    if (shared.stop) return err(std::string("extraction stopped"));
    return {};
}

namespace {

// Moves the staged tree over an existing folder file by file; folders are
// entered only when they are real folders, never links.
Result<void, std::string> merge_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(st)) {
            const auto tst = fs::symlink_status(target, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) break;
            ec.clear();
            if (!fs::exists(tst)) {
                fs::rename(it->path(), target, ec);
                if (ec) return err("cannot move " + target.string() + ": " + ec.message());
                continue;
            }
            if (!fs::is_directory(tst) || fs::is_symlink(tst)) return err("not a folder: " + target.string());
            VL_TRY(merge_into(it->path(), target));
        } else {
            const auto tst = fs::symlink_status(target, ec);
            ec.clear();
            if (fs::is_directory(tst)) return err("a folder stands at " + target.string());
            fs::rename(it->path(), target, ec);
            if (ec) return err("cannot move " + target.string() + ": " + ec.message());
        }
    }
    if (ec) return err(ec.message());
    return {};
}

struct Staging {
    fs::path path;
    ~Staging() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

void remove_stale_staging(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(".staging-", 0) == 0) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
        std::error_code rec;
        fs::remove_all(p, rec);  // a link goes itself, never what it points at
        if (rec) {
            log::warn(kPluginsTarget, "FS failed to remove a stale staging folder", {{"path", p.string()}, {"error", rec.message()}});
        } else {
            log::info(kPluginsTarget, "Removed the staging folder of an interrupted install", {{"path", p.string()}});
        }
    }
}

Result<void, Error> install(const std::string& endpoint, const fs::path& dir, const std::string& id,
                            const Plugin& plugin, bool replace) {
    const std::string name = id + "-v" + plugin.version + ".zip";
    if (!plain_name(id) || !plain_name(name)) return err(Error::plugin_install());
    const std::string url = endpoint + "/" + name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    Staging staging;
    std::string tmpl = (dir / ".staging-XXXXXX").string();
    if (ec || !::mkdtemp(tmpl.data())) {
        log::error(kPluginsTarget, "Failed to extract archive", {{"archive", (dir / name).string()}, {"install_path", dir.string()}});
        return err(Error::plugin_install());
    }
    staging.path = tmpl;
    const fs::path archive = staging.path / name;
    if (auto got = download(url, archive, false, kMaxArchiveBytes); !got) {
        log::error(kPluginsTarget, "Failed to download plugin",
                   {{"url", url}, {"path", archive.string()}, {"error", got.error().debug}});
        return err(Error::plugin_install());
    }
    const fs::path tree = staging.path / "tree";
    auto extracted = extract_zip(archive, tree);
    if (!fs::remove(archive, ec) || ec) {
        log::warn(kPluginsTarget, "FS failed to remove plugin",
                  {{"error", ec.message()}, {"id", plugin.id}, {"path", archive.string()}});
    }
    auto fail = [&](const std::string& why) {
        log::error(kPluginsTarget, "Failed to extract archive",
                   {{"archive", archive.string()}, {"install_path", dir.string()}, {"error", why}});
        return err(Error::plugin_install());
    };
    if (!extracted) return fail(extracted.error());
    // Only folders at the top: a file there (the repository cache's name, a
    // stray archive) is dropped; another plugin's folder is never touched.
    std::vector<fs::path> tops;
    for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
        const std::string top = it->path().filename().string();
        if (top != id && fs::exists(fs::symlink_status(dir / top, sec))) return fail("the folder of another plugin: " + top);
        tops.push_back(it->path());
    }
    if (ec) return fail(ec.message());
    const fs::path own = dir / id;
    if (replace) {
        fs::remove_all(own, ec);
        if (ec) {
            log::error(kPluginsTarget, "FS failed to uninstall plugin",
                       {{"error", ec.message()}, {"id", id}, {"path", own.string()}});
            return err(Error::plugin_install());
        }
    }
    for (const auto& top : tops) {
        const fs::path target = dir / top.filename();
        const auto tst = fs::symlink_status(target, ec);
        ec.clear();
        if (!fs::exists(tst)) {
            fs::rename(top, target, ec);
            if (ec) return fail("cannot move " + target.string() + ": " + ec.message());
        } else if (fs::is_directory(tst) && !fs::is_symlink(tst)) {
            if (auto merged = merge_into(top, target); !merged) return fail(merged.error());
        } else {
            return fail("not a folder: " + target.string());
        }
    }
    return {};
}

Result<void, Error> uninstall(const fs::path& dir, const std::string& id) {
    if (!plain_name(id)) return err(Error::plugin_install());
    const fs::path path = dir / id;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return {};
    // remove_all takes a link itself away, never what it points at.
    fs::remove_all(path, ec);
    if (ec) {
        log::error(kPluginsTarget, "FS failed to uninstall plugin", {{"error", ec.message()}, {"id", id}, {"path", path.string()}});
        return err(Error::plugin_install());
    }
    return {};
}

}  // namespace vellora::uix::plugins
