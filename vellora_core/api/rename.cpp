#include "vellora_core/api/rename.h"

#include "base/utf8.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/cached_writes.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/name_holds.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
constexpr std::string_view kDuplicate = "名称修改失败 当前目录下已存在重复文件（文件名不区分大小写）";
constexpr std::string_view kTooLong = "名称修改失败 路径超过系统允许的最大长度";
constexpr std::string_view kDuplicateEnglish =
    "Rename failed: a file of the same name already exists in this folder (names are not case-sensitive)";
constexpr std::string_view kTooLongEnglish = "Rename failed: the path is longer than the system allows";
constexpr std::string_view kIgnored = "文件名称修改失败 资源库会忽略这个名称";
constexpr std::string_view kIgnoredEnglish = "File rename failed: the library ignores this name";

bool case_only_change(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

ApiResult<std::filesystem::path> join_checked(const paths::AbsPathBuf& dir, const std::string& name) {
    auto r = paths::validate::check_relative(std::filesystem::path(name));
    if (!r.ok()) return err(path_error(r.error()));
    return dir.to_path_buf() / name;
}

}  // namespace

ApiResult<MaybeEntry> update_entry_name(LocalSide& ctx, bool from_fs, std::int64_t id, std::string_view raw_name) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry found, fetch_entry(ctx, id));
    if (!found) return MaybeEntry{};
    const Entry entry = std::move(*found);
    // A name from disk is the file's own: it keeps its blanks, and is checked
    // by this platform's rule, or the entry would name another file.
    std::string name = from_fs ? std::string(raw_name) : trim_white(raw_name);
    if (name == entry.name) return MaybeEntry{};
    // A name the user gives must differ from its neighbours' in more than
    // letter case. One the disk already holds is only followed: this file
    // system keeps a twin in another case apart, and only a row of the very
    // name stands in the way.
    db::fe::NameHolds::Hold held_name;
    if (from_fs || !case_only_change(name, entry.name)) {
        // The user's new name is held before the rows are asked and until the
        // row is written: another rename, move or creation of it meanwhile
        // finds it taken, though no row lists it yet.
        if (!from_fs) {
            held_name = ctx.name_holds->try_hold(entry.parent_id, name);
            if (!held_name) return err(Error::user(std::string(kDuplicate), std::string(kDuplicateEnglish)));
        }
        VL_TRY_ASSIGN(auto other, db::fe::run_expect<db::fe::reply::MaybeEntry>(
                                      ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{entry.parent_id, name, !from_fs}}));
        if (other) return err(Error::user(std::string(kDuplicate), std::string(kDuplicateEnglish)));
    }
    VL_TRY_ASSIGN(auto parent_path, db::fe::fe_impl::folder_path(ctx.store, entry.parent_id));
    if (auto v = from_fs ? paths::validate::validate_disk_name(name) : paths::validate::validate_name(name); !v.ok()) {
        const auto& pe = v.error();
        if (pe.kind == paths::PathErrorKind::NonUtf8) return err(Error::user("文件名称修改失败 名称包含有非法字符",
                                                                                 "File rename failed: the name holds an invalid character"));
        if (pe.kind == paths::PathErrorKind::NotCrossPlatform) {
            std::string msg = "文件名称修改失败 名称包含有非法字符：";
            std::string english = "File rename failed: the name holds an invalid character: ";
            utf8::append(msg, pe.invalid_char);
            utf8::append(english, pe.invalid_char);
            return err(Error::user(std::move(msg), std::move(english)));
        }
        return err(path_error(pe));
    }
    VL_TRY(check_root_name(entry.parent_id, name));
    VL_TRY_ASSIGN(auto target, join_checked(parent_path, name));
    // The watcher and the scans skip such a path: its row would no longer
    // follow the file, and a removal or change by hand would go unseen.
    if (!from_fs) VL_TRY(check_followed_path(ctx, target, kIgnored, kIgnoredEnglish));
    VL_TRY(commit_pending(ctx));  // the tree check reads on a pooled connection
    if (auto t = check_entry_tree_for(ctx, entry, target, from_fs); !t.ok()) {
        if (t.error().kind() == ErrorKind::Path && t.error().debug().rfind("Path(TooLong(", 0) == 0)
            return err(Error::user(std::string(kTooLong), std::string(kTooLongEnglish)));
        return err(std::move(t).error());
    }
    const bool cloud_only = entry.is_hidden == db::SyncMode::OnlyOnline;
    std::filesystem::path source;
    bool disk = !from_fs && !cloud_only;
    if (disk) {
        VL_TRY_ASSIGN(source, join_checked(parent_path, entry.name));
        // Something at the new path that is not this entry (a file the library
        // does not know, or on a case-sensitive disk a second file differing
        // only in case) is never replaced.
        if (foreign_target_exists(ctx.files(), source, target))
            return err(Error::user(std::string(kDuplicate), std::string(kDuplicateEnglish)));
    }
    log_info("update_entry_name", "API update entry name", {{"id", id}, {"name", entry.name}, {"new_name", name}});
    if (from_fs && cloud_only) return MaybeEntry{};
    std::optional<fs_watch::LockdownGuard> guard;
    std::optional<file_ops::FileIdentity> moved;  // what went to the target, to take back on failure
    if (disk) {
        log_info("update_entry_name", "API FS rename entry",
                 {{"source_path", source.string()}, {"target_path", target.string()}});
        guard.emplace(ctx.ignores.lockdown_exactly({source.native(), target.native()}));
        moved = file_ops::identity_of(ctx.files(), source);
        VL_TRY(file_ops::move_path(ctx.files(), source, target, file_ops::Overwrite::Never));
        // A copy onto another volume is a new file.
        if (auto now = file_ops::identity_of(ctx.files(), target); now && moved && now->device != moved->device)
            moved = now;
    }
    auto stored = apply_name(ctx.store, id, name, util::time::now(*ctx.clock));
    if (!stored.ok() || !stored.value()) {
        // The library keeps the old name: so does the disk, with this entry's
        // own file only.
        if (moved) (void)file_ops::move_back(ctx.files(), *moved, target, source);
        if (!stored.ok()) return err(std::move(stored).error());
        return MaybeEntry{};
    }
    Entry e = std::move(*stored.value());
    if (is_remote(e)) VL_TRY(queue_remote(ctx, e.revision, ro::UpdateEntryName{e.id, name, e.updated_at}));
    return MaybeEntry{std::move(e)};
}

ApiResult<void> update_media_metadata(Stores& ctx, const Entry& entry, media::MediaMetadata metadata) {
    VL_TRY(check_not_reserved(entry.id));
    log_info("update_media_metadata", "API update media metadata", {{"id", entry.id}});
    VL_TRY_ASSIGN(auto stored, db::fe::fe_inner::update_media_metadata(ctx.database(), entry.id, metadata));
    if (!stored) return {};
    if (is_remote(entry))
        VL_TRY(queue_remote(ctx, entry.revision, ro::UpdateMediaMetadata{entry.id, std::move(metadata)}));
    return {};
}

}  // namespace vellora::core::api
