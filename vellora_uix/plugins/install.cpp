// Plugin archives are outside input: each member is checked before a byte of
// it lands, and everything lands in a staging folder first, so that a bad
// archive or a failed download leaves the plugins folder as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "base/thread_guard.h"
#include "platform/file_system.h"
#include "platform/shared_library.h"
#include "vellora_uix/plugins/files.h"
#include "vellora_uix/plugins/repository.h"

namespace vellora::uix::plugins {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The archive library is opened at the first extraction, not at every start:
// with its own libraries it is a good part of what a start maps.
constexpr const char* kArchiveSoname = "libarchive.so.13";

struct ArchiveLib {
    std::string failure;  // why it cannot be used; empty once every function is bound
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_format_zip) support_format_zip = nullptr;
    decltype(&::archive_read_set_callback_data) set_callback_data = nullptr;
    decltype(&::archive_read_set_read_callback) set_read_callback = nullptr;
    decltype(&::archive_read_set_seek_callback) set_seek_callback = nullptr;
    decltype(&::archive_read_set_skip_callback) set_skip_callback = nullptr;
    decltype(&::archive_read_open1) open1 = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_set_error) set_error = nullptr;
    decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_symlink) entry_symlink = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
    decltype(&::archive_entry_size) entry_size = nullptr;
};

ArchiveLib load_archive_lib() {
    ArchiveLib l;
    platform::SharedLibrary lib("archive library", kArchiveSoname, l.failure);
    if (!lib.loaded()) return l;
    (void)(lib.bind("archive_read_new", l.read_new) &&
           lib.bind("archive_read_free", l.read_free) &&
           lib.bind("archive_read_support_format_zip", l.support_format_zip) &&
           lib.bind("archive_read_set_callback_data", l.set_callback_data) &&
           lib.bind("archive_read_set_read_callback", l.set_read_callback) &&
           lib.bind("archive_read_set_seek_callback", l.set_seek_callback) &&
           lib.bind("archive_read_set_skip_callback", l.set_skip_callback) &&
           lib.bind("archive_read_open1", l.open1) &&
           lib.bind("archive_read_next_header", l.next_header) &&
           lib.bind("archive_read_data", l.read_data) &&
           lib.bind("archive_error_string", l.error_string) &&
           lib.bind("archive_set_error", l.set_error) &&
           lib.bind("archive_entry_pathname_utf8", l.entry_pathname_utf8) &&
           lib.bind("archive_entry_pathname", l.entry_pathname) &&
           lib.bind("archive_entry_hardlink", l.entry_hardlink) &&
           lib.bind("archive_entry_symlink", l.entry_symlink) &&
           lib.bind("archive_entry_filetype", l.entry_filetype) &&
           lib.bind("archive_entry_size_is_set", l.entry_size_is_set) &&
           lib.bind("archive_entry_size", l.entry_size));
    return l;
}

const ArchiveLib& archive_lib() {
    static const ArchiveLib lib = load_archive_lib();
    return lib;
}

// Workers that inflate a large archive side by side.
constexpr std::size_t kExtractWorkers = 2;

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

Result<void, std::string> make_dirs(platform::FileSystem& files, const fs::path& root,
                                    const std::vector<std::string>& parts, std::size_t count, MadeDirs& made) {
    fs::path p = root;
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) {
        p /= parts[i];
        rel += parts[i];
        rel += '/';
        if (made.count(rel)) continue;
        made.insert(rel);
        auto r = files.mkdir(p, 0755);
        if (r.ok()) continue;
        if (r.error() != std::errc::file_exists) return err("cannot create " + p.string() + ": " + r.error().message());
        auto st = files.lstat(p);
        if (!st.ok() || !st.value().is_dir()) return err("not a folder: " + p.string());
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
    const char* e = archive_lib().error_string(a);
    return e ? e : fallback;
}

// The archive's bytes as libarchive asks for them, read through the file
// system like every other file.
struct ArchiveSource {
    platform::FileSystem* files = nullptr;
    platform::UniqueFd fd;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    std::vector<char> buffer = std::vector<char>(1 << 16);

    static la_ssize_t read(struct archive* a, void* data, const void** out) {
        auto* s = static_cast<ArchiveSource*>(data);
        auto n = s->files->read_at(s->fd.get(), s->buffer.data(), s->buffer.size(), s->pos);
        if (!n.ok()) {
            archive_lib().set_error(a, n.error().value(), "%s", n.error().message().c_str());
            return -1;
        }
        s->pos += n.value();
        *out = s->buffer.data();
        return static_cast<la_ssize_t>(n.value());
    }
    static la_int64_t seek(struct archive* a, void* data, la_int64_t offset, int whence) {
        auto* s = static_cast<ArchiveSource*>(data);
        const auto base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(s->pos)
                                                                      : static_cast<la_int64_t>(s->size);
        if (offset < -base) {
            archive_lib().set_error(a, EINVAL, "seek before the start");
            return ARCHIVE_FATAL;
        }
        s->pos = static_cast<std::uint64_t>(base + offset);
        return static_cast<la_int64_t>(s->pos);
    }
    static la_int64_t skip(struct archive*, void* data, la_int64_t request) {
        auto* s = static_cast<ArchiveSource*>(data);
        const auto left = s->size > s->pos ? s->size - s->pos : 0;
        const auto n = std::min<std::uint64_t>(left, request < 0 ? 0 : static_cast<std::uint64_t>(request));
        s->pos += n;
        return static_cast<la_int64_t>(n);
    }
};

Result<void, std::string> open_archive(platform::FileSystem& files, struct archive* a, const fs::path& path,
                                       ArchiveSource& source) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err("cannot open archive: " + fd.error().message());
    auto st = files.fstat(fd.value().get());
    if (!st.ok()) return err("cannot open archive: " + st.error().message());
    source.files = &files;
    source.fd = std::move(fd).value();
    source.size = st.value().size;
    const ArchiveLib& lib = archive_lib();
    lib.set_callback_data(a, &source);
    lib.set_read_callback(a, &ArchiveSource::read);
    lib.set_seek_callback(a, &ArchiveSource::seek);
    lib.set_skip_callback(a, &ArchiveSource::skip);
    if (lib.open1(a) != ARCHIVE_OK) return err(archive_text(a, "cannot open archive"));
    return {};
}

// The archive library converts member names into the thread's locale, and
// the process keeps the C locale, where every name beyond ASCII fails.
class Utf8Names {
public:
    Utf8Names() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
        if (loc_) old_ = ::uselocale(loc_);
    }
    ~Utf8Names() {
        if (!loc_) return;
        ::uselocale(old_);
        ::freelocale(loc_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t loc_;
    locale_t old_ = static_cast<locale_t>(0);
};

// One worker's share: every member is checked, the files whose name hashes
// to `part` are written. Members of one name all fall to one worker, so a
// later one still replaces an earlier one.
Result<void, std::string> extract_part(platform::FileSystem& files, const fs::path& archive_path,
                                       const fs::path& into, std::size_t part, std::size_t parts, Shared& shared) {
    const ArchiveLib& lib = archive_lib();
    if (!lib.failure.empty()) return err(lib.failure);
    const Utf8Names names;  // outlives the archive handle
    ArchiveSource source;  // outlives the archive handle, which reads from it until freed
    ArchivePtr a(lib.read_new(), lib.read_free);
    if (!a) return err(std::string("out of memory"));
    lib.support_format_zip(a.get());
    VL_TRY(open_archive(files, a.get(), archive_path, source));
    std::uint64_t members = 0, declared_total = 0;
    MadeDirs made;
    std::vector<char> buffer(1 << 16);
    while (!shared.stop.load(std::memory_order_relaxed)) {
        struct archive_entry* entry = nullptr;
        const int r = lib.next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(archive_text(a.get(), "unreadable archive"));
        if (++members > kMaxArchiveMembers) return err(std::string("more than 10000 members"));
        const char* name = lib.entry_pathname_utf8(entry);
        if (!name) name = lib.entry_pathname(entry);
        VL_TRY_ASSIGN(auto parts_of_name, member_parts(name));
        if (lib.entry_hardlink(entry) || lib.entry_symlink(entry)) return err("link member: " + std::string(name));
        const auto type = lib.entry_filetype(entry);
        if (type != AE_IFDIR && type != AE_IFREG) return err("member is not a file or a folder: " + std::string(name));
        if (lib.entry_size_is_set(entry)) {
            const auto declared = lib.entry_size(entry);
            if (declared < 0 || static_cast<std::uint64_t>(declared) > kMaxArchiveBytes - declared_total) {
                return err(std::string("more than 1 GiB uncompressed"));
            }
            declared_total += static_cast<std::uint64_t>(declared);
        }
        std::string key;
        for (const auto& p : parts_of_name) key += p + "/";
        if (std::hash<std::string>{}(key) % parts != part) continue;
        if (type == AE_IFDIR) {
            VL_TRY(make_dirs(files, into, parts_of_name, parts_of_name.size(), made));
            continue;
        }
        VL_TRY(make_dirs(files, into, parts_of_name, parts_of_name.size() - 1, made));
        fs::path target = into;
        for (const auto& p : parts_of_name) target /= p;
        // A second member of the same name replaces the first, never through a link.
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        auto fd = files.open(target, kCreate, 0644);
        if (!fd.ok() && fd.error() == std::errc::file_exists && files.unlink(target).ok()) {
            fd = files.open(target, kCreate, 0644);
        }
        if (!fd.ok()) return err("cannot create " + target.string() + ": " + fd.error().message());
        while (true) {
            const la_ssize_t n = lib.read_data(a.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) return err(archive_text(a.get(), "read failed"));
            if (shared.written.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n) > kMaxArchiveBytes) {
                return err(std::string("more than 1 GiB uncompressed"));
            }
            auto w = platform::write_all(files, fd.value().get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (!w.ok()) return err("cannot write " + target.string() + ": " + w.error().message());
        }
        // On disk before the folder is moved into place: a power cut after
        // the move must not leave the new names over empty files.
        if (auto f = files.fsync(fd.value().get()); !f.ok()) {
            return err("cannot write " + target.string() + ": " + f.error().message());
        }
        if (auto c = files.close(std::move(fd).value()); !c.ok()) {
            return err("cannot write " + target.string() + ": " + c.error().message());
        }
    }
    if (!shared.stop.load(std::memory_order_relaxed)) {
        for (const auto& rel : made) {
            if (auto d = files.sync_dir(into / rel); !d.ok()) return err("cannot sync " + rel + ": " + d.error().message());
        }
    }
    return {};
}

}  // namespace

Result<void, std::string> extract_zip(platform::FileSystem& files, const fs::path& archive_path, const fs::path& into) {
    if (auto made = files.mkdir(into, 0755); !made.ok()) {
        return err("cannot create " + into.string() + ": " + made.error().message());
    }
    const auto size = files.stat(archive_path);
    // Small archives in one pass; larger ones inflate on a few workers.
    const std::size_t parts = !size.ok() || size.value().size < (std::uint64_t{4} << 20) ? 1 : kExtractWorkers;
    Shared shared;
    std::vector<std::optional<std::string>> failures(parts);
    std::vector<std::thread> workers;
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            workers.push_back(thread::spawn("plugin-extract", [&, k] {
                auto r = extract_part(files, archive_path, into, k, parts, shared);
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
    if (auto r = extract_part(files, archive_path, into, 0, parts, shared); !r) {
        failures[0] = r.error();
        shared.stop = true;
    }
    for (auto& w : workers) w.join();
    for (auto& f : failures) {
        if (f) return err(*f);
    }
    // A worker that started late may have seen the stop before its first member.
    if (shared.stop) return err(std::string("extraction stopped"));
    if (auto d = files.sync_dir(into); !d.ok()) return err("cannot sync " + into.string() + ": " + d.error().message());
    return {};
}

namespace {

// A move into the staged tree, undone when the merge cannot finish.
struct Moved {
    fs::path from;
    fs::path to;
};

// Makes the staged tree the merged one: what only the installed folder holds
// is moved into it, whole folders in one step; a file the archive brings
// replaces the installed one. The installed folder is then swapped for it, so
// a clash of a file with a folder fails before the plugin changes at all.
// Folders are entered only when they are real folders, never links.
Result<void, std::string> gather_old(platform::FileSystem& files, const fs::path& installed, const fs::path& staged,
                                     std::vector<Moved>& moved, std::set<fs::path>& touched) {
    auto items = files.list_dir(installed);
    if (!items.ok()) return err(items.error().message());
    for (const auto& item : items.value()) {
        const fs::path old_path = installed / item.name;
        const fs::path new_path = staged / item.name;
        if (!item.meta) return err("cannot examine " + old_path.string());
        auto nst = files.lstat(new_path);
        if (!nst.ok()) {
            if (nst.error() != std::errc::no_such_file_or_directory) return err(nst.error().message());
            if (auto r = files.rename_noreplace(old_path, new_path); !r.ok()) {
                return err("cannot move " + old_path.string() + ": " + r.error().message());
            }
            moved.push_back({old_path, new_path});
            touched.insert(installed);
            touched.insert(staged);
            continue;
        }
        const bool old_dir = item.meta->is_dir(), new_dir = nst.value().is_dir();
        if (old_dir && new_dir) {
            VL_TRY(gather_old(files, old_path, new_path, moved, touched));
        } else if (old_dir) {
            return err("a folder stands at " + old_path.string());
        } else if (new_dir) {
            return err("not a folder: " + old_path.string());
        }
    }
    return {};
}

// Puts what gather_old moved back where it was, newest first.
void undo_moves(platform::FileSystem& files, const std::vector<Moved>& moved) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (auto r = files.rename_noreplace(it->to, it->from); !r.ok()) {
            log::error(kPluginsTarget, "FS failed to restore a plugin file",
                       {{"path", it->from.string()}, {"error", r.error().message()}});
        }
    }
}

// The staging folder goes with the install that made it, whatever the outcome.
struct Staging {
    platform::FileSystem& files;
    fs::path path;
    ~Staging() {
        if (!path.empty()) (void)platform::remove_tree(files, path);
    }
};

// Puts `staged` at `target`; what stood there ends up in the staging folder
// (at `staged` after a swap, else at `aside`). A file system that cannot swap
// gets two renames, the first undone when the second fails.
platform::FsResult<void> swap_in(platform::FileSystem& files, const fs::path& staged, const fs::path& target,
                                 const fs::path& aside) {
    auto swapped = files.rename_exchange(staged, target);
    if (swapped.ok()) return {};
    if (swapped.error() != std::errc::invalid_argument && swapped.error() != std::errc::function_not_supported) {
        return swapped;
    }
    if (auto r = files.rename_noreplace(target, aside); !r.ok()) return r;
    if (auto r = files.rename_noreplace(staged, target); !r.ok()) {
        (void)files.rename_noreplace(aside, target);
        return r;
    }
    return {};
}

}  // namespace

void remove_stale_staging(platform::FileSystem& files, const fs::path& dir) {
    auto items = files.list_dir(dir);
    if (!items.ok()) return;
    for (const auto& item : items.value()) {
        if (item.name.rfind(".staging-", 0) != 0) continue;
        const fs::path p = dir / item.name;
        // A link goes itself, never what it points at.
        if (auto r = platform::remove_tree(files, p); !r.ok()) {
            log::warn(kPluginsTarget, "FS failed to remove a stale staging folder",
                      {{"path", p.string()}, {"error", r.error().message()}});
        } else {
            log::info(kPluginsTarget, "Removed the staging folder of an interrupted install", {{"path", p.string()}});
        }
    }
}

Result<void, Error> install(platform::FileSystem& files, const std::string& endpoint, const fs::path& dir,
                            const std::string& id, const Plugin& plugin, bool replace) {
    const std::string name = id + "-v" + plugin.version + ".zip";
    if (!plugin_id_ok(id) || !plain_name(name)) return err(Error::plugin_install());
    const std::string url = endpoint + "/" + name;
    Staging staging{files, {}};
    auto made = platform::create_directories(files, dir);
    auto staged = made.ok() ? platform::create_temp_dir(files, dir, ".staging-") : err(made.error());
    if (!staged) {
        log::error(kPluginsTarget, "Failed to extract archive", {{"archive", (dir / name).string()}, {"install_path", dir.string()}});
        return err(Error::plugin_install());
    }
    staging.path = *staged;
    const fs::path archive = staging.path / name;
    if (auto got = download(files, url, archive, false, kMaxArchiveBytes); !got) {
        log::error(kPluginsTarget, "Failed to download plugin",
                   {{"url", url}, {"path", archive.string()}, {"error", got.error().debug}});
        return err(Error::plugin_install());
    }
    const fs::path tree = staging.path / "tree";
    auto extracted = extract_zip(files, archive, tree);
    if (auto removed = files.unlink(archive); !removed.ok()) {
        log::warn(kPluginsTarget, "FS failed to remove plugin",
                  {{"error", removed.error().message()}, {"id", plugin.id}, {"path", archive.string()}});
    }
    auto fail = [&](const std::string& why) {
        log::error(kPluginsTarget, "Failed to extract archive",
                   {{"archive", archive.string()}, {"install_path", dir.string()}, {"error", why}});
        return err(Error::plugin_install());
    };
    if (!extracted) return fail(extracted.error());
    // Only folders at the top: a file there (the repository cache's name, a
    // stray archive) is dropped; another plugin's folder is never touched.
    auto listed = files.list_dir(tree);
    if (!listed.ok()) return fail(listed.error().message());
    std::vector<std::string> tops;
    for (const auto& item : listed.value()) {
        if (!item.meta || !item.meta->is_dir()) continue;
        if (item.name != id && platform::exists_no_follow(files, dir / item.name)) {
            return fail("the folder of another plugin: " + item.name);
        }
        tops.push_back(item.name);
    }
    const fs::path own = dir / id;
    const bool staged_own = std::find(tops.begin(), tops.end(), id) != tops.end();
    if (replace) {
        // The installed folder is swapped for the staged one in one step, or
        // moved aside into the staging folder when the archive has none; the
        // old one then goes with the staging folder.
        // A folder that cannot be looked at is not taken for none: the new
        // version would be merged into the old one.
        auto installed = files.lstat(own);
        if (!installed.ok() && installed.error() != std::errc::no_such_file_or_directory) {
            log::error(kPluginsTarget, "FS failed to uninstall plugin",
                       {{"error", installed.error().message()}, {"id", id}, {"path", own.string()}});
            return err(Error::plugin_install());
        }
        if (installed.ok()) {
            auto swapped = staged_own ? swap_in(files, tree / id, own, staging.path / id)
                                      : files.rename_noreplace(own, staging.path / id);
            if (!swapped.ok()) {
                log::error(kPluginsTarget, "FS failed to uninstall plugin",
                           {{"error", swapped.error().message()}, {"id", id}, {"path", own.string()}});
                return err(Error::plugin_install());
            }
            if (staged_own) tops.erase(std::find(tops.begin(), tops.end(), id));
        }
    } else if (staged_own) {
        auto installed = files.lstat(own);
        if (!installed.ok() && installed.error() != std::errc::no_such_file_or_directory) {
            return fail("cannot examine " + own.string() + ": " + installed.error().message());
        }
        if (installed.ok()) {
            if (!installed.value().is_dir()) return fail("not a folder: " + own.string());
            // The merged folder is made beside and swapped in whole: a failure
            // on the way leaves the installed version as it was.
            std::vector<Moved> moved;
            std::set<fs::path> touched;
            // The moved names are on disk before the swap, so that a power
            // cut never puts them back into the old folder, which then goes.
            auto sync_touched = [&]() -> Result<void, std::string> {
                for (const auto& d : touched) {
                    if (auto r = files.sync_dir(d); !r.ok()) return err("cannot sync " + d.string() + ": " + r.error().message());
                }
                return {};
            };
            auto merged = gather_old(files, own, tree / id, moved, touched);
            if (merged) merged = sync_touched();
            if (merged) {
                if (auto swapped = swap_in(files, tree / id, own, staging.path / id); !swapped.ok()) {
                    merged = err("cannot replace " + own.string() + ": " + swapped.error().message());
                }
            }
            if (!merged) {
                undo_moves(files, moved);
                (void)sync_touched();
                return fail(merged.error());
            }
            tops.erase(std::find(tops.begin(), tops.end(), id));
        }
    }
    // What is left is new: another plugin's folder was refused above.
    for (const auto& top : tops) {
        if (auto r = files.rename_noreplace(tree / top, dir / top); !r.ok()) {
            return fail("cannot move " + (dir / top).string() + ": " + r.error().message());
        }
    }
    // The moves outlive a power cut like the files under them.
    if (auto synced = files.sync_dir(dir); !synced.ok()) {
        return fail("cannot sync " + dir.string() + ": " + synced.error().message());
    }
    return {};
}

Result<void, Error> uninstall(platform::FileSystem& files, const fs::path& dir, const std::string& id) {
    if (!plugin_id_ok(id)) return err(Error::plugin_install());
    const fs::path path = dir / id;
    auto failed = [&](const std::error_code& e) {
        log::error(kPluginsTarget, "FS failed to uninstall plugin", {{"error", e.message()}, {"id", id}, {"path", path.string()}});
        return err(Error::plugin_install());
    };
    // Only a folder known to be absent is "already removed".
    if (auto st = files.lstat(path); !st.ok()) {
        if (st.error() == std::errc::no_such_file_or_directory) return {};
        return failed(st.error());
    }
    // Moved aside in one step and removed from there, so an interruption never
    // leaves half a folder; a staging folder left behind goes at the next start.
    auto staged = platform::create_temp_dir(files, dir, ".staging-");
    if (!staged) return failed(staged.error());
    Staging staging{files, *staged};
    if (auto moved = files.rename_noreplace(path, staging.path / id); !moved.ok()) return failed(moved.error());
    if (auto synced = files.sync_dir(dir); !synced.ok()) return failed(synced.error());
    // A link moved aside goes itself, never what it points at.
    if (auto removed = platform::remove_tree(files, staging.path); !removed.ok()) {
        log::warn(kPluginsTarget, "FS failed to remove plugin",
                  {{"error", removed.error().message()}, {"id", id}, {"path", staging.path.string()}});
    }
    staging.path.clear();
    return {};
}

}  // namespace vellora::uix::plugins
