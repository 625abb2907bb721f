#include "vellora_core/api/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "libs/fs_watch/ignore.h"
#include "vellora_core/fs/path.h"

namespace vellora::core::api::file_ops {
namespace {

const char kTypeMismatch[] = "只允许同类型覆盖";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

Error copy_error(const std::string& what, std::error_code ec) {
    std::string text = what + ": " + ec.message();
    return Error::wrap(ErrorKind::FsCopyError, text, "Error { kind: Other, message: " + debug_quote(text) + " }");
}

Error locked_error(const stdfs::path& source) {
    return Error::with_text(ErrorKind::FileError, "操作失败，文件被锁定：'" + source.string() + "'");
}

Error exists_error(const stdfs::path& target) {
    return Error::with_text(ErrorKind::EntryAlreadyExists, target.string());
}

// The errno of a failed call, 0 for success.
int code_of(const platform::FsResult<void>& r) { return r.ok() ? 0 : r.error().value(); }

int plain_rename(FileSystem& files, const stdfs::path& from, const stdfs::path& to, Overwrite ow) {
    if (ow == Overwrite::Never) return code_of(files.rename_noreplace(from, to));
    return code_of(files.rename(from, to));
}

constexpr std::string_view kCopyTempPrefix = ".vl-copy-";
constexpr std::size_t kCopyTempLetters = 6;

}  // namespace

bool is_copy_temp_name(std::string_view name) {
    if (name.size() != kCopyTempPrefix.size() + kCopyTempLetters || name.substr(0, kCopyTempPrefix.size()) != kCopyTempPrefix)
        return false;
    return std::all_of(name.begin() + kCopyTempPrefix.size(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

namespace {

// A name beside `target` that a copy can grow under before its rename into place.
stdfs::path temp_name_beside(const stdfs::path& target) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string name(kCopyTempPrefix);
    for (std::size_t i = 0; i < kCopyTempLetters; ++i) name += kLetters[pick(gen)];
    return target.parent_path() / name;
}

// A fresh, exclusively created name beside `target` for the copy to grow in.
platform::FsResult<std::pair<platform::UniqueFd, stdfs::path>> create_copy_temp(FileSystem& files,
                                                                               const stdfs::path& target) {
    std::error_code last = errno_code(EEXIST);
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path tmp = temp_name_beside(target);
        auto fd = files.open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd.ok()) return std::make_pair(std::move(fd).value(), tmp);
        last = fd.error();
        if (last != std::errc::file_exists) break;
    }
    return err(last);
}

// A rename onto a name nothing holds: in one step where the file system can
// refuse an existing target, else checked just before (a file system with
// neither that refusal nor hard links still has a plain rename).
int rename_to_free(FileSystem& files, const stdfs::path& from, const stdfs::path& to) {
    int e = code_of(files.rename_noreplace(from, to));
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP && e != EPERM && e != EMLINK) return e;
    if (platform::exists_no_follow(files, to)) return EEXIST;
    return code_of(files.rename(from, to));
}

// What stands at `path` renamed to a fresh temporary name beside it, where it
// waits while a move puts another item at `path`: it comes back when the move
// fails and goes only once the move stands.
platform::FsResult<stdfs::path> set_aside(FileSystem& files, const stdfs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path aside = temp_name_beside(path);
        int e = rename_to_free(files, path, aside);
        if (e == 0) return aside;
        if (e != EEXIST) return err(errno_code(e));
    }
    return err(errno_code(EEXIST));
}

// Puts an item set aside back at `to`, which the failed move left free; when
// `to` is taken after all (the moved item could not leave it), under the
// first free name beside it: both are kept.
void bring_back(FileSystem& files, const stdfs::path& aside, const stdfs::path& to) {
    if (rename_to_free(files, aside, to) == EEXIST)
        (void)rename_to_free(files, aside, fs::path::available_path(files, to));
}

// Copies one regular file to a fresh name beside `target` and returns that
// name, so a reader never sees a half file and Never can refuse atomically at
// the end.
Result<stdfs::path, Error> copy_to_temp(FileSystem& files, const stdfs::path& source, const stdfs::path& target) {
    auto made = create_copy_temp(files, target);
    if (!made.ok()) return err(copy_error("create " + (target.parent_path() / ".vl-copy-XXXXXX").string(), made.error()));
    platform::UniqueFd out = std::move(made.value().first);
    const stdfs::path tmp = made.value().second;
    auto fail = [&](const std::string& what, std::error_code ec) {
        (void)files.close(std::move(out));
        (void)files.unlink(tmp);
        return err(copy_error(what, ec));
    };
    auto in = files.open(source, O_RDONLY);
    if (!in.ok()) return fail("open " + source.string(), in.error());
    // Only the data of a sparse source is copied (a reserved download, a disk
    // image): its holes stay holes, and the copy gets its length at the end.
    const int src = in.value().get();
    auto st = files.fstat(src);
    if (!st.ok()) return fail("read " + source.string(), st.error());
    std::vector<char> buf(64000);
    std::string failed;  // the side a failed run failed on
    auto copied = platform::for_each_run(
        files, src, st.value().size, [&](std::uint64_t from, std::uint64_t to, bool hole) -> platform::FsResult<void> {
            for (std::uint64_t pos = from; !hole && pos < to;) {
                auto n = files.read_at(src, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - pos)), pos);
                if (!n.ok()) {
                    failed = "read " + source.string();
                    return err(n.error());
                }
                if (n.value() == 0) break;
                if (auto w = platform::write_all_at(files, out.get(), std::string_view(buf.data(), n.value()), pos); !w.ok()) {
                    failed = "write " + tmp.string();
                    return w;
                }
                pos += n.value();
            }
            return {};
        });
    if (!copied.ok()) return fail(failed, copied.error());
    if (auto t = files.truncate(out.get(), st.value().size); !t.ok()) return fail("write " + tmp.string(), t.error());
    (void)files.fchmod(out.get(), st.value().mode & 07777);
    in.value().reset();
    if (auto f = files.fsync(out.get()); !f.ok()) return fail("write " + tmp.string(), f.error());
    if (auto c = files.close(std::move(out)); !c.ok()) {
        (void)files.unlink(tmp);
        return err(copy_error("write " + tmp.string(), c.error()));
    }
    return tmp;
}

// Renames the finished copy `tmp` to `target`; on failure the copy goes.
Result<void, Error> put_in_place(FileSystem& files, const stdfs::path& tmp, const stdfs::path& target, Overwrite ow) {
    if (int e = plain_rename(files, tmp, target, ow); e != 0) {
        (void)files.unlink(tmp);
        if (e == EEXIST) return err(exists_error(target));
        return err(copy_error("rename into " + target.string(), errno_code(e)));
    }
    return {};
}

Result<void, Error> copy_file_into(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                   Overwrite ow) {
    VL_TRY_ASSIGN(stdfs::path tmp, copy_to_temp(files, source, target));
    return put_in_place(files, tmp, target, ow);
}

// The link at `source` made again under a fresh name beside `target`.
Result<stdfs::path, Error> link_to_temp(FileSystem& files, const stdfs::path& source, const stdfs::path& target) {
    auto dest = files.read_link(source);
    if (!dest.ok()) return err(copy_error("read link " + source.string(), dest.error()));
    std::error_code last = errno_code(EEXIST);
    for (int attempt = 0; attempt < 100; ++attempt) {
        stdfs::path tmp = temp_name_beside(target);
        auto made = files.symlink(dest.value(), tmp);
        if (made.ok()) return tmp;
        last = made.error();
        if (last != std::errc::file_exists) break;
    }
    return err(copy_error("make link " + target.string(), last));
}

// A copy of a link replaces what it replaces in one rename, as a file's copy
// does: a link that cannot be made leaves the target as it was.
Result<void, Error> copy_link(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (auto st = files.lstat(target); st.ok()) {
        if (ow == Overwrite::Never) return err(exists_error(target));
        if (st.value().is_dir()) return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    }
    VL_TRY_ASSIGN(stdfs::path tmp, link_to_temp(files, source, target));
    return put_in_place(files, tmp, target, ow);
}

// What a move to another volume changed so far, to be taken back when a
// later step fails: a move either happens whole or leaves both sides as
// they were (a source that cannot be removed must not leave a second copy).
struct MoveLog {
    struct Step {
        enum class Kind { Placed, Moved, MadeDir, RemovedDir } kind;
        stdfs::path from;    // Placed, Moved: the source; RemovedDir: the folder
        stdfs::path to;      // Placed, Moved: the copy or the renamed item; MadeDir: the folder
        stdfs::path old;     // where the item it replaced waits (set aside), if any
        mode_t mode = 0755;  // RemovedDir
    };
    std::vector<Step> steps;

    void roll_back(FileSystem& files);
    // The move stands: the replaced items that waited go.
    void commit(FileSystem& files) {
        for (const auto& s : steps) {
            if (!s.old.empty()) (void)files.unlink(s.old);
        }
        steps.clear();
    }
};

Result<void, Error> move_item_across(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                     bool is_link, Overwrite ow, MoveLog& log);

void MoveLog::roll_back(FileSystem& files) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const Step& s = *it;
        switch (s.kind) {
            case Step::Kind::Placed:
                // The item set aside goes back over the copy in one rename.
                if (s.old.empty() || !files.rename(s.old, s.to).ok()) {
                    (void)files.unlink(s.to);
                    if (!s.old.empty()) bring_back(files, s.old, s.to);
                }
                break;
            case Step::Kind::Moved: {
                bool back = rename_to_free(files, s.to, s.from) == 0;
                if (!back) {
                    auto st = files.lstat(s.to);
                    MoveLog inner;
                    back = st.ok() &&
                           move_item_across(files, s.to, s.from, st.value().is_symlink(), Overwrite::Never, inner).ok();
                    if (back) {
                        inner.commit(files);
                    } else {
                        inner.roll_back(files);
                    }
                }
                if (!s.old.empty()) bring_back(files, s.old, s.to);
                break;
            }
            case Step::Kind::MadeDir:
                (void)files.rmdir(s.to);
                break;
            case Step::Kind::RemovedDir:
                (void)files.mkdir(s.from, s.mode & 07777);
                break;
        }
    }
    steps.clear();
}

// One file or link onto another volume: copied under a fresh name, put in
// place, and only then is the source removed. A replaced target is set aside
// by a plain rename, which every file system has, rather than swapped with the
// copy: the watcher then sees the entry's file replaced, where it would take a
// swap for a file that came and went. It waits until the log is committed.
Result<void, Error> move_item_across(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                     bool is_link, Overwrite ow, MoveLog& log) {
    auto t = files.lstat(target);
    if (t.ok() && t.value().is_dir()) return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    if (t.ok() && ow == Overwrite::Never) return err(exists_error(target));
    VL_TRY_ASSIGN(stdfs::path tmp, is_link ? link_to_temp(files, source, target) : copy_to_temp(files, source, target));
    MoveLog::Step step{MoveLog::Step::Kind::Placed, source, target, {}};
    if (t.ok()) {
        auto aside = set_aside(files, target);
        if (!aside.ok()) {
            (void)files.unlink(tmp);
            return err(copy_error("set aside " + target.string(), aside.error()));
        }
        step.old = aside.value();
        if (auto r = put_in_place(files, tmp, target, ow); !r.ok()) {
            bring_back(files, step.old, target);
            return r;
        }
    } else {
        VL_TRY(put_in_place(files, tmp, target, ow));
    }
    log.steps.push_back(step);
    if (auto r = files.unlink(source); !r.ok()) return err(copy_error("remove " + source.string(), r.error()));
    log.steps.back().kind = MoveLog::Step::Kind::Moved;
    return {};
}

// Every clash a Never merge of `source` into `target` would meet, checked
// before anything moves so a refusal leaves both trees as they were.
Result<void, Error> check_no_clash(FileSystem& files, const stdfs::path& source, const stdfs::path& target) {
    auto items = files.list_dir(source);
    if (!items.ok()) return err(copy_error("list " + source.string(), items.error()));
    for (const auto& item : items.value()) {
        auto to = target / item.name;
        auto t = files.lstat(to);
        if (!t.ok() || !item.meta) continue;
        if (item.meta->is_dir() && t.value().is_dir()) {
            VL_TRY(check_no_clash(files, source / item.name, to));
            continue;
        }
        return err(exists_error(to));
    }
    return {};
}

// The recursive copy facility: contents of `source` into `target`; with a
// log it is a move (each item removed once copied, every step logged).
Result<void, Error> transfer_tree(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow,
                                  MoveLog* log) {
    if (auto t = files.lstat(target); !t.ok()) {
        if (auto r = platform::create_directories(files, target); !r.ok())
            return err(copy_error("create " + target.string(), r.error()));
        if (log) log->steps.push_back({MoveLog::Step::Kind::MadeDir, {}, target, {}});
    } else if (!t.value().is_dir()) {
        return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    }
    auto items = files.list_dir(source);
    if (!items.ok()) return err(copy_error("list " + source.string(), items.error()));
    for (const auto& item : items.value()) {
        const stdfs::path child = source / item.name;
        auto to = target / item.name;
        auto s = files.lstat(child);
        if (!s.ok()) return err(copy_error("read " + child.string(), s.error()));
        if (s.value().is_dir()) {
            VL_TRY(transfer_tree(files, child, to, ow, log));
            continue;
        }
        if (log) {  // a rename where both lie on one volume after all
            const int e = rename_to_free(files, child, to);
            if (e == 0) {
                log->steps.push_back({MoveLog::Step::Kind::Moved, child, to, {}});
                continue;
            }
            if (e == EEXIST && ow == Overwrite::Replace) {
                if (auto tt = files.lstat(to); tt.ok() && tt.value().is_dir())
                    return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
                auto aside = set_aside(files, to);
                if (!aside.ok()) return err(copy_error("set aside " + to.string(), aside.error()));
                const int m = code_of(files.rename(child, to));
                if (m == 0) {
                    log->steps.push_back({MoveLog::Step::Kind::Moved, child, to, aside.value()});
                    continue;
                }
                bring_back(files, aside.value(), to);
                if (m != EXDEV) return err(copy_error("rename " + child.string(), errno_code(m)));
            }
        }
        if (auto tt = files.lstat(to); tt.ok() && tt.value().is_dir())
            return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
        if (log) {
            VL_TRY(move_item_across(files, child, to, s.value().is_symlink(), ow, *log));
        } else if (s.value().is_symlink()) {
            VL_TRY(copy_link(files, child, to, ow));
        } else {
            VL_TRY(copy_file_into(files, child, to, ow));
        }
    }
    // rmdir only removes an empty folder: nothing that was not moved is lost.
    if (log) {
        auto st = files.lstat(source);
        if (auto r = files.rmdir(source); !r.ok()) return err(copy_error("remove " + source.string(), r.error()));
        MoveLog::Step removed{MoveLog::Step::Kind::RemovedDir, source, {}, {}};
        if (st.ok()) removed.mode = st.value().mode;
        log->steps.push_back(removed);
    }
    return {};
}

// A folder moved or merged into `target`; on failure everything moved so far
// goes back, and folders made for it go again.
Result<void, Error> move_tree(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (ow == Overwrite::Never) VL_TRY(check_no_clash(files, source, target));
    MoveLog log;
    auto r = transfer_tree(files, source, target, ow, &log);
    if (!r.ok()) {
        log.roll_back(files);
        return r;
    }
    log.commit(files);
    return {};
}

}  // namespace

bool same_path(const stdfs::path& a, const stdfs::path& b) {
    auto strip = [](const stdfs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p) {
            std::string s = c.string();
            if (s.empty() || (s == "." && !parts.empty())) continue;
            parts.push_back(s);
        }
        return parts;
    };
    return strip(a) == strip(b);
}

bool differ_only_in_case(const stdfs::path& a, const stdfs::path& b) {
    const std::string& x = a.native();
    const std::string& y = b.native();
    if (x.size() != y.size() || x == y) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(x[i]) != fold(y[i])) return false;
    }
    return true;
}

// The folder of the new name is synced, so the move outlives a power cut;
// when that fails the move is taken back and the failure reported.
Result<void, Error> sync_renamed(FileSystem& files, const stdfs::path& source, const stdfs::path& target) {
    auto synced = files.sync_dir(target.parent_path());
    if (synced.ok()) return {};
    (void)files.rename_noreplace(target, source);
    return err(Error::from_io(synced.error()));
}

namespace {

Error rename_error(int e, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (e == EEXIST || (e == ENOTEMPTY && ow == Overwrite::Never)) return exists_error(target);
    if (e == EACCES || e == EPERM || e == EBUSY || e == ETXTBSY) return locked_error(source);
    return Error::from_io(errno_code(e));
}

}  // namespace

Result<void, Error> rename_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    // On one volume a replace stays one rename: the target's name is never
    // missing, whatever stops the program meanwhile.
    int e = plain_rename(files, source, target, ow);
    if (e == 0) return sync_renamed(files, source, target);
    if (e == EXDEV) return move_across_volumes(files, source, target, ow);
    return err(rename_error(e, source, target, ow));
}

Result<void, Error> move_across_volumes(FileSystem& files, const stdfs::path& source, const stdfs::path& target,
                                        Overwrite ow) {
    auto s = files.lstat(source);
    if (!s.ok()) return err(copy_error("read " + source.string(), s.error()));
    if (s.value().is_dir()) return move_tree(files, source, target, ow);
    MoveLog log;
    if (auto r = move_item_across(files, source, target, s.value().is_symlink(), ow, log); !r.ok()) {
        log.roll_back(files);
        return r;
    }
    log.commit(files);
    return {};
}

Result<void, Error> move_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (same_path(source, target)) return {};
    auto t = files.stat(target);
    const bool has_target = t.ok();
    if (differ_only_in_case(source, target)) {
        // On a case-blind file system the target is the source itself; on
        // Linux it may be a second file, which gets the usual checks.
        if (!has_target) return rename_path(files, source, target, Overwrite::Replace);
        auto s = files.stat(source);
        if (s.ok() && s.value().device == t.value().device && s.value().inode == t.value().inode)
            return rename_path(files, source, target, Overwrite::Replace);
    }
    if (!has_target) return rename_path(files, source, target, ow);
    auto s = files.stat(source);
    if (!s.ok()) return err(Error::from_io(s.error()));
    const bool src_file = s.value().is_regular(), dst_file = t.value().is_regular();
    if (src_file != dst_file) return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
    if (!src_file) return move_tree(files, source, target, ow);
    if (ow == Overwrite::Never) return err(exists_error(target));
    return rename_path(files, source, target, ow);
}

Result<void, Error> move_path_locked(FileSystem& files, const fs_watch::IgnoreRules* ignores, const stdfs::path& source,
                                     const stdfs::path& target, Overwrite ow) {
    if (!files.stat(source).ok()) return {};
    if (same_path(source, target)) return {};
    if (!ignores) return move_path(files, source, target, ow);
    auto guard = ignores->lockdown_exactly({source.string(), target.string()});
    return move_path(files, source, target, ow);
}

Result<void, Error> copy_path(FileSystem& files, const stdfs::path& source, const stdfs::path& target, Overwrite ow) {
    if (same_path(source, target)) return {};
    auto s = files.stat(source);
    if (!s.ok()) return err(Error::from_io(s.error()));
    if (s.value().is_regular()) {
        if (auto t = files.stat(target); t.ok() && t.value().is_dir())
            return err(Error::with_text(ErrorKind::FileError, kTypeMismatch));
        auto r = copy_file_into(files, source, target, ow);
        if (!r.ok() && r.error().kind() == ErrorKind::FsCopyError)
            return err(Error::from_io(r.error().text(), r.error().debug_detail()));
        return r;
    }
    if (ow == Overwrite::Never) VL_TRY(check_no_clash(files, source, target));
    return transfer_tree(files, source, target, ow, nullptr);
}

Result<stdfs::path, Error> move_aside(FileSystem& files, const stdfs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto free = fs::path::available_path(files, path);
        int e = code_of(files.rename_noreplace(path, free));
        if (e == 0) return free;
        if (e != EEXIST) return err(Error::from_io(errno_code(e)));
    }
    return err(exists_error(path));
}

std::optional<FileIdentity> identity_of(FileSystem& files, const stdfs::path& path) {
    auto st = files.lstat(path);
    if (!st.ok()) return std::nullopt;
    return FileIdentity{st.value().device, st.value().inode};
}

Result<void, Error> move_back(FileSystem& files, const FileIdentity& own, const stdfs::path& to,
                              const stdfs::path& from) {
    stdfs::path at = to;
    if (identity_of(files, to) != own) {
        auto items = files.list_dir(to.parent_path());
        if (!items.ok()) return err(Error::from_io(items.error()));
        auto it = std::find_if(items.value().begin(), items.value().end(), [&](const platform::FsDirItem& d) {
            return d.meta && FileIdentity{d.meta->device, d.meta->inode} == own;
        });
        if (it == items.value().end()) return err(Error::from_io(errno_code(ENOENT)));
        at = to.parent_path() / it->name;
    }
    return move_path(files, at, from, Overwrite::Never);
}

}  // namespace vellora::core::api::file_ops
