#include "vellora_core/api/create_entry.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "base/utf8.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/delete.h"
#include "vellora_core/api/entry_name.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/file_ops.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/api/url.h"
#include "vellora_core/db/entry_time.h"
#include "vellora_core/db/fe/cache_copies.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/names.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/media_readers.h"
#include "vellora_core/fs/media_type.h"
#include "vellora_core/fs/path.h"
#include "vellora_core/metadata/metadata.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api::create_entry {

namespace {

namespace ro = syncer::remote::op;
using db::EntryFlags;
using db::fe::NameHolds;
using db::SyncMode;

constexpr std::string_view kCreateEntryTarget = "vellora_core::api::create_entry";
constexpr std::size_t kMaxFetchedNameBytes = 99;

// Without the library's readers, ones over the context's file system and without design readers.
std::shared_ptr<const fs::MediaReaders> media_readers(const FileSide& ctx) {
    if (ctx.media_readers) return ctx.media_readers;
    return std::make_shared<const fs::LibraryMediaReaders>(ctx.file_system, nullptr);
}

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->size() >= prefix.size() && std::string_view(*s).substr(0, prefix.size()) == prefix;
}

// At most `max` bytes, never ending inside a character. The stem gives way
// for a short extension, which says what kind of file it is.
void cut_name(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    constexpr std::size_t kKeptExtensionBytes = 16;
    const std::size_t dot = s.rfind('.');
    if (dot != std::string::npos && dot != 0 && s.size() - dot <= kKeptExtensionBytes && utf8::is_valid(s.substr(dot))) {
        const std::string ext = s.substr(dot);
        s.resize(utf8::cut(std::string_view(s).substr(0, dot), max - ext.size()).size());
        s += ext;
        return;
    }
    s.resize(utf8::cut(s, max).size());
}

std::optional<std::string> lower_extension(std::string_view name) {
    auto ext = fs::path::extension(name);
    if (!ext || ext->empty()) return std::nullopt;
    std::string out(*ext);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

ApiResult<std::filesystem::path> create_entry_join_checked(const std::filesystem::path& dir, const std::string& name) {
    auto r = paths::validate::check_relative(std::filesystem::path(name));
    if (!r.ok()) return err(path_error(r.error()));
    return dir / name;
}

struct Parent {
    std::int64_t id = db::ROOT_ID;
    std::filesystem::path path;
    SyncMode mode = SyncMode::Normal;
};

ApiResult<Parent> parent_of(Stores& ctx, std::int64_t parent_id) {
    Parent p;
    if (auto cached = ctx.cache().get(parent_id)) {
        VL_TRY_ASSIGN(auto path, db::fe::fe_impl::folder_path(ctx.store, cached->entry.id));
        p.id = cached->entry.id;
        p.path = path.to_path_buf();
        p.mode = cached->entry.is_hidden;
    } else {
        p.path = ctx.store.root_path.to_path_buf();
    }
    return p;
}

// Replace: the new content goes over the existing entry's own file, which
// the watcher then reports as changed content. Only a file replaces a file.
ApiResult<Entry> replace_existing(LocalSide& ctx, const Entry& existing, const std::string& url, bool tempfile,
                                  const SourceServices& sv) {
    VL_TRY_ASSIGN(auto source, local_source_path(ctx.files(), url, tempfile, sv.temp_root));
    // The existing entry's path, not the requested spelling: on a disk that
    // tells letter cases apart "Photo.PNG" and "photo.png" are two files.
    VL_TRY_ASSIGN(auto own, db::fe::fe_impl::entry_path(ctx.store, existing));
    auto source_st = ctx.files().stat(source);
    if (is_folder(existing) || (source_st.ok() && source_st.value().is_dir()))
        return err(Error::with_text(ErrorKind::FileError, "只允许同类型覆盖"));
    const auto target = own.to_path_buf();
    if (tempfile) {
        VL_TRY(file_ops::move_path(ctx.files(), source, target, file_ops::Overwrite::Replace));
    } else {
        VL_TRY(file_ops::copy_path(ctx.files(), source, target, file_ops::Overwrite::Replace));
    }
    return existing;
}

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::optional<FileId> file_id(platform::FileSystem& files, const std::filesystem::path& path) {
    auto st = files.stat(path);
    if (!st.ok()) return std::nullopt;
    return FileId{st.value().device, st.value().inode};
}

// Puts the content back into the cache when its row could not be written, so
// the folder holds no file the library does not list. Only the file this call
// put there: anything else at the target is not this call's to take.
void take_back(FileSide& ctx, const std::filesystem::path& target, const std::filesystem::path& cache,
               const std::optional<FileId>& placed) {
    const auto now = file_id(ctx.files(), target);
    if (!placed || !now || now->device != placed->device || now->inode != placed->inode) {
        log::emit(kCreateEntryTarget, log::Level::warn, "API FS file at the target is not the one moved there",
                  {{"path", target.string()}});
        return;
    }
    auto r = file_ops::move_path_locked(ctx.files(), &ctx.ignores, target, cache, file_ops::Overwrite::Never);
    if (!r.ok())
        log::emit(kCreateEntryTarget, log::Level::warn, "API FS failed to move file back to cache",
                  {{"error", r.error().log_text()}, {"path", target.string()}});
}

}  // namespace

bool in_own_folders(const LocalSide& ctx, const std::filesystem::path& path) {
    std::vector<std::filesystem::path> own{ctx.store.root_path.to_path_buf() / metadata::kMetaDirName};
    if (ctx.store.config) own.push_back(ctx.store.config());
    return within_folders(ctx.files(), path, own);
}

namespace {

// A cloud-only entry's copy, copied (not moved) out of the cache folder: the
// copy the user's own "copy file" put on the clipboard. The library keeps its
// own, so this one is an ordinary source.
bool copy_of_a_cached_file(const LocalSide& ctx, const std::filesystem::path& path, bool is_move) {
    if (is_move || !ctx.store.config) return false;
    auto st = ctx.files().stat(path);
    if (!st.ok() || !st.value().is_regular()) return false;
    const std::vector<std::filesystem::path> meta{ctx.store.root_path.to_path_buf() / metadata::kMetaDirName};
    return within_folders(ctx.files(), path, {ctx.store.config()}) && !within_folders(ctx.files(), path, meta);
}

}  // namespace

std::optional<std::string> cached_copy_name(LocalSide& ctx, const std::filesystem::path& path) {
    if (!ctx.store.config || !within_folders(ctx.files(), path, {ctx.store.config()})) return std::nullopt;
    const std::string file = path.filename().string();
    const std::string_view digits = std::string_view(file).substr(0, file.find('.'));
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id <= 0) return std::nullopt;
    auto found = fetch_entry(ctx, id);
    if (!found.ok() || !found.value() || is_folder(*found.value())) return std::nullopt;
    // Only the file at that entry's own copy path: another extension or a
    // file elsewhere named by the id is not its copy.
    auto own = db::fe::fe_impl::entry_cache_path(ctx.store, id, found.value()->name);
    if (!own.ok()) return std::nullopt;
    const auto at = file_id(ctx.files(), path), copy = file_id(ctx.files(), own.value().to_path_buf());
    if (!at || !copy || at->device != copy->device || at->inode != copy->inode) return std::nullopt;
    return found.value()->name;
}

namespace {

// The thumbnail that came with the content, made before anything is written:
// bytes that give no picture refuse the creation whole, and a caller that
// sends it again finds no copy of its first try in the library.
ApiResult<media::EncodedThumbnail> supplied_thumbnail(LocalSide& ctx, std::span<const std::uint8_t> bytes) {
    const auto& maker = ctx.image_thumbnailer;
    if (!maker) return err(Error::with_text(ErrorKind::MakeThumbnail, "no image thumbnail maker"));
    if (!ctx.thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "no thumbnail store"));
    return maker->thumbnail_from_bytes(bytes, "application/octet-stream", kThumbnailSize);
}

// The rows take the sent picture once it is stored.
ApiResult<MaybeEntry> record_supplied_thumbnail(LocalSide& ctx, const Entry& entry, const db::ThumbRecord& stored) {
    VL_TRY(record_thumbnail(ctx, entry, stored));
    // The sent picture replaced the one the other entries of the content show.
    VL_TRY(record_shared_thumbnail(ctx, *entry.content_hash, stored));
    VL_TRY(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id, EntryFlags{EntryFlags::LOCAL_THUMB}));
    return db::fe::fe_inner::subtract_entry_status(ctx.database(), entry.id,
                                                   EntryFlags{EntryFlags::LOCAL_BLOB_FAIL | EntryFlags::REMOTE_THUMB});
}

// The caller holds the content's thumbnail turn. When the rows cannot take
// the sent picture, the content gets back the picture it had (or none).
ApiResult<MaybeEntry> store_supplied_thumbnail(LocalSide& ctx, const Entry& entry,
                                               const media::EncodedThumbnail& thumb) {
    if (!entry.content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    if (!ctx.thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "no thumbnail store"));
    const std::string& hash = *entry.content_hash;
    return replace_content_thumbnail(
        ctx, hash,
        [&] {
            return ctx.thumbs->put_thumb(hash, thumb.content_type, static_cast<std::int32_t>(thumb.width),
                                         static_cast<std::int32_t>(thumb.height), thumb.data);
        },
        [&](const db::ThumbRecord& stored) { return record_supplied_thumbnail(ctx, entry, stored); });
}

}  // namespace

ApiResult<Entry> create_from_source(LocalSide& ctx, CreateEntryArgs args) {
    log::info(kCreateEntryTarget, "API creating entry from source: " + args.source.url);
    if (auto* pending = std::get_if<ParentPending>(&args.parent))
        return err(Error::with_text(ErrorKind::FolderNotExists, "Invalid parent ID: " + std::to_string(pending->key)));
    const std::int64_t p = std::get<ParentId>(args.parent).id;
    std::int64_t cur = p;
    // Bounded, so that damaged parent links cannot loop.
    for (int depth = 0; cur != db::ROOT_ID && cur != db::TRASH_ID && depth < 4096; ++depth) {
        auto cached = ctx.cache().get(cur);
        if (!cached) break;
        cur = cached->entry.parent_id;
    }
    if (cur == db::TRASH_ID) return err(Error::user("Can not create entry in trash folder: " + std::to_string(p)));
    EntrySource& s = args.source;
    return create_entry(ctx, std::move(s.url), std::nullopt, std::nullopt, s.is_move, args.conflict_action, p,
                        std::move(args.name), std::move(s.link), std::move(s.description), std::move(s.tags), s.rating,
                        s.creation);
}

ApiResult<MaybeEntry> entry_moved_in(LocalSide& ctx, const CreateEntryArgs& args) {
    const EntrySource& s = args.source;
    const auto* parent = std::get_if<ParentId>(&args.parent);
    if (!s.is_move || !parent || !starts_with(s.url, "file://") || ctx.cache().is_in_trash(parent->id))
        return MaybeEntry{};
    auto source = local_source_path(ctx.files(), s.url, false);
    if (!source.ok()) return MaybeEntry{};
    auto st = ctx.files().lstat(source.value());
    if (!st.ok() || !st.value().is_regular()) return MaybeEntry{};
    // The file's folder as the library spells it, however the drop spelled it.
    const std::filesystem::path root = ctx.store.root_path.to_path_buf();
    auto dir = ctx.files().real_path(source.value().parent_path());
    auto real_root = ctx.files().real_path(root);
    if (!dir.ok() || !real_root.ok()) return MaybeEntry{};
    const std::filesystem::path rel = dir.value().lexically_relative(real_root.value());
    if (rel.empty() || *rel.begin() == "..") return MaybeEntry{};
    auto at = paths::AbsPathBuf::try_from_path_buf((root / rel / source.value().filename()).lexically_normal());
    if (!at.ok()) return MaybeEntry{};
    VL_TRY_ASSIGN(MaybeEntry row, fs::path::entry_by_path(ctx.store, at->as_abs_path()));
    // A cloud-only entry has no file of its own here: what lies at its path
    // is a stranger's.
    if (!row || row->kind != db::EntryKind::File || row->is_deleted || row->is_hidden == SyncMode::OnlyOnline ||
        !row->inode || ctx.cache().is_in_trash(row->parent_id) || (!args.name.empty() && args.name != row->name))
        return MaybeEntry{};
    if (!util::time::matches_recorded(*row, st.value().inode, st.value().size, st.value().modified)) return MaybeEntry{};
    return row;
}

ApiResult<Entry> create_from_data(LocalSide& ctx, std::int64_t parent_id, std::string name,
                                  std::optional<std::string> url, std::optional<std::string> link,
                                  std::optional<std::string> description, Bytes data, std::optional<Bytes> thumbnail) {
    log::info(kCreateEntryTarget, "API creating entry from data: " + (url ? "Some(" + debug_quote(*url) + ")" : std::string("None")));
    return create_entry(ctx, std::move(url), std::move(data), std::move(thumbnail), false, NameConflictAction::Rename,
                        parent_id, std::move(name), std::move(link), std::move(description), std::nullopt, std::nullopt,
                        std::nullopt);
}

ApiResult<Entry> create_entry(LocalSide& ctx, std::optional<std::string> url, std::optional<Bytes> data,
                              std::optional<Bytes> thumbnail, bool is_move, NameConflictAction conflict_action,
                              std::int64_t parent_id, std::string name, std::optional<std::string> link,
                              std::optional<std::string> description, std::optional<std::string> tags,
                              std::optional<std::int32_t> rating, std::optional<DateTime> creation) {
    log::Span span("API creating entry");
    const bool is_temp = starts_with(url, "tempfile://");
    const bool is_download = starts_with(url, "http");
    const bool is_data_image = starts_with(url, "data:image/");

    if (url && !is_temp && url->rfind("file://", 0) == 0) {
        // The live databases, the trash and the cached copies are the
        // library's own: moved or copied in as entries, the library loses them.
        if (auto source = local_source_path(ctx.files(), *url, false);
            source.ok() && in_own_folders(ctx, source.value()) && !copy_of_a_cached_file(ctx, source.value(), is_move))
            return err(Error::user("Can not import from the library's own folder: " + source.value().string()));
    }
    VL_TRY_ASSIGN(Parent parent, parent_of(ctx, parent_id));

    if (name.empty() && url) {
        if (auto u = url::parse(*url); u.ok() && !u->host.empty() && !u->host_is_ip()) {
            name = u->host;
            for (char& c : name)
                if (c == '.') c = '-';
        }
    }
    if (is_download || is_data_image || data) cut_name(name, kMaxFetchedNameBytes);
    VL_TRY_ASSIGN(name, normalize_entry_name(name));
    {
        auto trimmed = fs::path::normalize_name(name);
        if (!trimmed) return err(Error::with_text(ErrorKind::InvalidPath, name));
        if (trimmed->empty()) return err(Error::with_text(ErrorKind::InvalidName, *trimmed));
        name = std::move(*trimmed);
    }

    VL_TRY(check_root_name(parent.id, name));
    const SourceServices sv = ctx.sources ? *ctx.sources : SourceServices{};
    // The name is held from here until this call's row is written or it gave
    // up: another creation of the same name meanwhile sees it taken, even
    // though no row lists it yet, and never takes this call's file for a
    // stranger's.
    NameHolds::Hold held_name = ctx.name_holds->try_hold(parent.id, name);
    MaybeEntry clash;
    if (held_name) {
        VL_TRY_ASSIGN(clash, db::fe::run_expect<db::fe::reply::MaybeEntry>(
                                 ctx.database(), db::fe::op::FetchEntry{db::fe::op::ByName{parent.id, name, true}}));
    }
    if (clash || !held_name) {
        // Without a row, the entry of that name is still being created: there
        // is nothing to replace yet, and it is no less taken.
        auto being_created = [&] {
            return err(Error::with_text(ErrorKind::EntryAlreadyExists, (parent.path / name).string()));
        };
        switch (conflict_action) {
            case NameConflictAction::Abort: {
                if (!clash) return being_created();
                VL_TRY_ASSIGN(auto at, db::fe::fe_impl::entry_path(ctx.store, *clash));
                return err(Error::with_text(ErrorKind::EntryAlreadyExists, std::string(at.as_str())));
            }
            case NameConflictAction::Rename: {
                held_name.release();
                VL_TRY_ASSIGN(held_name, hold_available_name(ctx, parent.id, name));
                break;
            }
            case NameConflictAction::Replace:
                if (!clash) return being_created();
                return replace_existing(ctx, *clash, url.value_or(std::string()), is_temp, sv);
        }
    }

    VL_TRY_ASSIGN(std::filesystem::path target, create_entry_join_checked(parent.path, name));
    {
        VL_TRY_ASSIGN(auto escaped, fs::path::escape_invalid_path(ctx.files(), target));
        target = escaped.to_path_buf();
        std::string escaped_name = fs::path::file_name_lossy(target);
        // A repaired name is the one the file and the row get: it is held too.
        if (escaped_name != name) {
            name = std::move(escaped_name);
            held_name = ctx.name_holds->try_hold(parent.id, name);
            if (!held_name) {
                if (conflict_action != NameConflictAction::Rename)
                    return err(Error::with_text(ErrorKind::EntryAlreadyExists, target.string()));
                VL_TRY_ASSIGN(held_name, hold_available_name(ctx, parent.id, name));
                VL_TRY_ASSIGN(target, create_entry_join_checked(parent.path, name));
            }
        }
    }
    VL_TRY(check_root_name(parent.id, name));
    VL_TRY(check_followed_path(ctx, target, kCreateIgnored, kCreateIgnoredEnglish));

    std::optional<media::EncodedThumbnail> thumb;
    if (thumbnail) {
        VL_TRY_ASSIGN(thumb, supplied_thumbnail(ctx, *thumbnail));
    }

    VL_TRY_ASSIGN(const std::int64_t id, ctx.flake->next_id());
    std::optional<std::string> ext = lower_extension(name);
    VL_TRY_ASSIGN(auto cache_abs, db::fe::fe_impl::cache_file_path(ctx.store, id, ext));
    std::filesystem::path cache = cache_abs.to_path_buf();

    FetchRequest req;
    req.kind = data ? SourceKind::Bytes
               : is_download ? SourceKind::Download
               : is_data_image ? SourceKind::DataImage
               : is_temp ? SourceKind::TempFile
                         : SourceKind::Local;
    req.url = url.value_or(std::string());
    req.data = std::move(data);
    req.link = link;
    req.is_move = is_move;
    req.cache_path = cache;
    req.target_path = target;
    req.parent_mode = parent.mode;
    SourceServices call_sv = sv;
    call_sv.ensure_folder_entry = [&ctx, &held_name](const std::filesystem::path& folder) -> Result<Entry, Error> {
        auto abs = paths::AbsPathBuf::try_from_path_buf(folder);
        if (!abs.ok()) return err(path_error(abs.error()));
        return fs::path::get_or_create_folder(ctx.store, abs->as_abs_path(), [&](std::int64_t pid, std::string n) {
            return create_folder(ctx, pid, n, std::nullopt, &held_name);
        });
    };
    // A file moved in (not copied) is the user's own: a failure puts it back
    // where it was; anything else in the cache is the program's copy.
    std::optional<std::filesystem::path> moved_source;
    if ((req.kind == SourceKind::TempFile || (req.kind == SourceKind::Local && is_move)) && url) {
        if (auto p = local_source_path(ctx.files(), *url, is_temp, sv.temp_root); p.ok()) moved_source = p.value();
    }
    const SourceKind kind = req.kind;
    // Until placed, the copy is the library's to take back should it stop
    // first: the process may end before this call does.
    auto closing = [] {
        return err(Error::with_text(ErrorKind::FileError, "The library is closing: the entry is not created"));
    };
    db::fe::CacheCopies::Claim copy = ctx.cache_copies->start({cache, moved_source});
    if (!copy) return closing();
    VL_TRY_ASSIGN(std::optional<Entry> folder_entry, fetch_content(ctx.files(), &ctx.ignores, call_sv, std::move(req)));
    if (folder_entry) return std::move(*folder_entry);
    auto release_cache = [&] {
        if (moved_source && kind != SourceKind::Bytes) {
            (void)ctx.files().rename_noreplace(cache, *moved_source);
        } else {
            (void)ctx.files().unlink(cache);
        }
    };
    if (!copy.place()) {
        release_cache();
        return closing();
    }

    if (!ext) {
        if (auto sniffed = fs::media_type::extension_by_content(ctx.files(), cache)) {
            std::filesystem::path renamed = cache;
            renamed += "." + *sniffed;
            if (auto r = ctx.files().rename(cache, renamed); !r.ok()) {
                release_cache();
                return err(Error::from_io(r.error()));
            }
            cache = std::move(renamed);
            name += "." + *sniffed;
            VL_TRY_ASSIGN(held_name, hold_available_name(ctx, parent.id, name));
            VL_TRY_ASSIGN(target, create_entry_join_checked(parent.path, name));
            // The found extension can be one the patterns name.
            auto followed = check_followed_path(ctx, target, kCreateIgnored, kCreateIgnoredEnglish);
            if (!followed.ok()) {
                release_cache();
                return err(std::move(followed).error());
            }
        }
    }
    if (auto v = paths::validate::validate_path(target.native()); !v.ok()) {
        release_cache();
        Error e = path_error(v.error());
        log::emit(kCreateEntryTarget, log::Level::error, "Failed to create entry", {{"error", e.log_text()}});
        return err(std::move(e));
    }

    const bool online = parent.mode == SyncMode::OnlyOnline;
    std::filesystem::path file = cache;
    // Until its row is written or the move undone, the file at the target is
    // this call's: a scan of the library that lists it first would make a row
    // of its own, on which this row's write fails and the undo takes the file.
    std::optional<fs_watch::LockdownGuard> held;
    std::optional<FileId> placed;
    if (!online) {
        held.emplace(ctx.ignores.hold_from_scan(target.native()));
        log::debug(kCreateEntryTarget, "API FS move file: " + cache.string() + " => " + target.string());
        // A file at the target that the library does not list (not imported
        // yet, or one differing only in letter case) is kept under a free name.
        if (foreign_target_exists(ctx.files(), cache, target)) {
            auto guard = ctx.ignores.lockdown_exactly_one(target.native());
            if (auto aside = file_ops::move_aside(ctx.files(), target); !aside.ok()) {
                release_cache();
                return err(std::move(aside).error());
            }
        }
        if (auto mv = file_ops::move_path_locked(ctx.files(), &ctx.ignores, cache, target, file_ops::Overwrite::Never);
            !mv.ok()) {
            release_cache();
            return err(std::move(mv).error());
        }
        placed = file_id(ctx.files(), target);
        file = target;
    }
    auto undo = [&](Error e) -> ApiResult<Entry> {
        if (!online) take_back(ctx, target, cache, placed);
        release_cache();
        return err(std::move(e));
    };

    const auto readers = media_readers(ctx);
    auto built = fs::path::entry_from_file(ctx.files(), file, *readers);
    if (!built.ok()) return undo(std::move(built).error());
    Entry row = std::move(built).value();
    row.id = id;
    row.parent_id = parent.id;
    row.name = name;
    row.link = link ? link : (is_download ? url : std::nullopt);
    row.description = std::move(description);
    row.tags = std::move(tags);
    row.rating = rating;
    // The entry lives where its folder lives: a cloud-only folder keeps only
    // a cached copy, which is not the entry's local file.
    row.is_hidden = parent.mode;
    if (online) {
        row.inode.reset();
        row.mtime.reset();
        row.status.bits &= EntryFlags::ALL & ~EntryFlags::LOCAL_BLOB;
    }
    if (is_download && url->size() >= 6 && url->size() <= 1000) db::fe::metadata::insert(row.metadata, "where_from", *url);
    if (creation) db::fe::metadata::insert(row.metadata, "creation", util::time::to_rfc3339_millis(*creation));

    // The sent picture is the content's from the row on: no thumbnail step
    // takes the picture stored before for this entry or its sharers meanwhile.
    std::unique_lock<std::mutex> turn;
    if (thumb && row.content_hash) turn = content_thumbnail_turn(*row.content_hash);
    auto created = create_file_entry(ctx, std::move(row));
    if (!created.ok()) return undo(std::move(created).error());
    Entry entry = std::move(created).value();

    if (thumb) {
        auto with_thumb = store_supplied_thumbnail(ctx, entry, *thumb);
        // The upload fails as a whole, as for a picture that cannot be made:
        // the caller hears of no entry, and sending it again makes no second
        // one beside it. The row goes before the file, which stays with a row
        // that cannot go.
        if (!with_thumb.ok()) {
            auto gone = delete_entry_ops::remove_rows(ctx.store, entry.id);
            if (!gone.ok()) {
                log::emit(kCreateEntryTarget, log::Level::warn, "API failed to take back the entry of a failed upload",
                          {{"id", entry.id}, {"error", gone.error().log_text()}});
                return err(std::move(with_thumb).error());
            }
            if (gone.value() && is_remote(*gone.value()))
                VL_TRY(queue_remote(ctx, gone.value()->revision + 1, ro::DeleteEntry{entry.id}));
            return undo(std::move(with_thumb).error());
        }
        if (with_thumb.value()) return std::move(*with_thumb.value());
    }
    return entry;
}

ApiResult<Entry> create_file_entry(Stores& ctx, Entry entry) {
    log::debug(kCreateEntryTarget, "API create file entry", {{"id", entry.id}, {"parent_id", entry.parent_id}, {"name", entry.name}});
    return db::fe::fe_impl::create_entry(ctx.store, std::move(entry));
}

ApiResult<MaybeEntry> create_remote_file(Stores& ctx, const Entry& entry) {
    // The reserved folders exist on every side; they are never announced.
    VL_TRY(check_not_reserved(entry.id));
    log::info(kCreateEntryTarget, "API create remote file", {{"id", entry.id}});
    VL_TRY(queue_remote(ctx, entry.revision, ro::CreateEntry{syncer::remote::RemoteEntry::from_entry(entry)}));
    return db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                              EntryFlags{EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB});
}

ApiResult<MaybeEntry> make_supplied_thumbnail(LocalSide& ctx, const Entry& entry, std::span<const std::uint8_t> bytes) {
    if (!entry.content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    VL_TRY_ASSIGN(media::EncodedThumbnail thumb, supplied_thumbnail(ctx, bytes));
    auto turn = content_thumbnail_turn(*entry.content_hash);
    return store_supplied_thumbnail(ctx, entry, thumb);
}

}  // namespace vellora::core::api::create_entry
