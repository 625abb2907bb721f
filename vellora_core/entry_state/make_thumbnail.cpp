#include "vellora_core/entry_state/make_thumbnail.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/media/av_thumbnail.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/api/content_source.h"
#include "vellora_core/thumbs/native.h"
#include "vellora_core/db/entry_time.h"

namespace vellora::core::entry_state {
namespace make_thumbnail {
namespace {

constexpr std::string_view kMakeThumbnailTarget = "vellora_core::entry_state::make_thumbnail";

Error no_store() { return Error::with_text(ErrorKind::MakeThumbnail, "no thumbnail store"); }
Error no_desktop() { return Error::with_text(ErrorKind::MakeThumbnail, "no desktop services"); }

Result<db::ThumbRecord, Error> put_made(FileSide& ctx, const std::string& hash,
                                        Result<media::EncodedThumbnail, Error> made) {
    if (!made) return err(made.error());
    if (!ctx.thumbs) return err(no_store());
    return ctx.thumbs->put_thumb(hash, made->content_type, static_cast<std::int32_t>(made->width),
                                 static_cast<std::int32_t>(made->height), made->data);
}

std::int32_t metadata_i32(const db::Metadata& m, std::string_view key, std::int32_t otherwise) {
    auto v = db::fe::metadata::get_json(m, key);
    if (!v || v->empty()) return otherwise;
    // Integers only: a real or a text is not read as a number.
    std::size_t i = (*v)[0] == '-' ? 1 : 0;
    if (i == v->size()) return otherwise;
    for (std::size_t k = i; k < v->size(); ++k)
        if ((*v)[k] < '0' || (*v)[k] > '9') return otherwise;
    try {
        const long long n = std::stoll(*v);
        if (n < INT32_MIN || n > INT32_MAX) return otherwise;
        return static_cast<std::int32_t>(n);
    } catch (...) {
        return otherwise;
    }
}

media::MediaType entry_media_type(const db::Entry& e) {
    return e.kind == db::EntryKind::Folder ? media::MediaType::Folder : media::mime_kind(e.content_type);
}

}  // namespace

bool is_large_image(std::int32_t width, std::int32_t height) {
    const std::int64_t px = std::int64_t(width) * std::int64_t(height);
    return px < 0 || px >= kLargeImagePixels;
}

Result<db::ThumbRecord, Error> store_image_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path,
                                                     std::string_view content_type, std::int32_t orientation,
                                                     bool large) {
    if (!ctx.thumbs) return err(no_store());
    return img::make_thumbnail::image_thumbnail(*ctx.thumbs, hash, path, content_type, orientation, large,
                                                ctx.design_readers.get());
}

Result<db::ThumbRecord, Error> store_audio_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path) {
    return put_made(ctx, hash, media::make_audio_thumbnail(path, ctx.files()));
}

Result<db::ThumbRecord, Error> store_native_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path) {
    const system_api::Services* system = desktop_of(ctx);
    if (!system) return err(no_desktop());
    return put_made(ctx, hash, thumbs::native::make_thumbnail(*system, path, kThumbnailBound));
}

Result<db::ThumbRecord, Error> store_video_thumbnail(FileSide& ctx, const std::string& hash, const std::string& path) {
    return put_made(ctx, hash, media::make_video_thumbnail(path, kThumbnailBound, ctx.files()));
}

const system_api::Services* desktop_of(const FileSide& ctx) { return ctx.sources ? ctx.sources->system.get() : nullptr; }

Result<db::ThumbRecord, Error> entry_icon(const system_api::Services& system, ThumbnailStore& store,
                                          std::string_view mime, const std::string& path) {
    auto made = (mime == "application/octet-stream" || mime == "application/folder")
                    ? thumbs::native::make_file_type_icon(system, mime, thumbs::native::kIconSize)
                    : thumbs::native::make_icon(system, path, thumbs::native::kIconSize);
    if (!made) return err(made.error());
    return store.put_icon(std::string(mime), made->content_type, static_cast<std::int32_t>(made->width),
                          static_cast<std::int32_t>(made->height), made->data);
}

Result<db::ThumbRecord, Error> path_icon(const system_api::Services& system, ThumbnailStore& store,
                                         std::string_view mime, std::string path) {
    return entry_icon(system, store, mime, path);
}

std::optional<db::ThumbRecord> make_thumbnail_by_kind(FileSide& ctx, const db::Entry& entry, const std::string& hash,
                                                      const std::string& path) {
    const media::MediaType kind = entry_media_type(entry);
    bool tried_image = false;
    if (entry.has_image_content()) {
        tried_image = true;
        const std::int32_t w = metadata_i32(entry.metadata, "image_width", 0);
        const std::int32_t h = metadata_i32(entry.metadata, "image_height", 0);
        const std::int32_t orientation = metadata_i32(entry.metadata, "orientation", 1);
        auto r = store_image_thumbnail(ctx, hash, path, entry.content_type, orientation, is_large_image(w, h));
        if (r) return std::move(*r);
        log::warn(kMakeThumbnailTarget, "Failed to make thumbnail for image",
                  {{"id", entry.id}, {"error", r.error().log_text()}});
    }
    if (!tried_image && media::is_audio(kind)) {
        auto r = store_audio_thumbnail(ctx, hash, path);
        if (r) return std::move(*r);
        log::warn(kMakeThumbnailTarget, "Failed to make thumbnail for audio",
                  {{"id", entry.id}, {"error", r.error().log_text()}});
    }
    {
        auto r = store_native_thumbnail(ctx, hash, path);
        if (r) return std::move(*r);
        log::warn(kMakeThumbnailTarget, "Failed to make thumbnail for file",
                  {{"id", entry.id}, {"error", r.error().log_text()}});
    }
    if (kind == media::MediaType::Video) {
        auto r = store_video_thumbnail(ctx, hash, path);
        if (r) return std::move(*r);
        log::warn(kMakeThumbnailTarget, "Failed to make thumbnail for video",
                  {{"id", entry.id}, {"error", r.error().log_text()}});
    }
    const system_api::Services* system = desktop_of(ctx);
    auto icon = !ctx.thumbs ? Result<db::ThumbRecord, Error>(err(no_store()))
                : !system   ? Result<db::ThumbRecord, Error>(err(no_desktop()))
                            : entry_icon(*system, *ctx.thumbs, entry.content_type, path);
    if (!icon)
        log::warn(kMakeThumbnailTarget, "Failed to make icon for file", {{"id", entry.id}, {"error", icon.error().log_text()}});
    return std::nullopt;
}

}  // namespace make_thumbnail

namespace {

// What the step saw stored for the content when it looked: the picture's
// hash, empty when none was stored; none when the look failed.
using Looked = std::optional<std::string>;

// The store a thumbnail is made through: the picture goes in only while the
// file at the path is still the one looked at before it was read, so a file
// swapped in meanwhile never gives its picture to the entry's content. The
// first write takes the content's turn, held until the step has recorded it.
// A picture stored for the content since the look (sent with an upload,
// chosen by the user, or made for another entry of it) is not written over:
// the write gives it back, and the step records it instead of its own. The
// same picture stored again counts as the one looked at.
class SameFileStore final : public ThumbnailStoreOver {
public:
    SameFileStore(std::shared_ptr<ThumbnailStore> below, platform::FileSystem& files, std::filesystem::path path,
                  platform::FsStat looked_file, Looked looked)
        : ThumbnailStoreOver(std::move(below)),
          files_(files),
          path_(std::move(path)),
          looked_file_(looked_file),
          looked_(std::move(looked)) {}

    bool refused() const { return refused_; }
    bool kept_stored() const { return kept_stored_; }

    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& content_type,
                                             std::int32_t width, std::int32_t height,
                                             const std::vector<std::uint8_t>& data) override {
        if (!turn_.owns_lock()) turn_ = api::content_thumbnail_turn(key);
        auto now = files_.stat(path_);
        if (!now.ok() || !same_file(looked_file_, *now)) {
            refused_ = true;
            return err(Error::with_text(ErrorKind::MakeThumbnail, "file changed while read"));
        }
        if (looked_) {
            auto stored = below().get_thumb(key);
            if (stored.ok() && *stored && (*stored)->hash != *looked_) {
                kept_stored_ = true;
                return std::move(**stored);
            }
        }
        return below().put_thumb(key, content_type, width, height, data);
    }

private:
    platform::FileSystem& files_;
    std::filesystem::path path_;
    platform::FsStat looked_file_;
    Looked looked_;
    bool refused_ = false;
    bool kept_stored_ = false;
    std::unique_lock<std::mutex> turn_;
};

// The thumbnail stored for the content, read under the content's turn.
Result<std::optional<db::ThumbRecord>, Error> stored_thumbnail(FileSide& ctx, const std::string& hash) {
    if (!ctx.thumbs) return std::optional<db::ThumbRecord>{};
    return ctx.thumbs->get_thumb(hash);
}

}  // namespace

StepResult make_file_thumbnail(LocalSide& ctx, const db::Entry& entry) {
    log::Span span("make_file_thumbnail");
    constexpr std::string_view target = "vellora_core::entry_state::make_thumbnail";
    if (entry.status.any(db::EntryFlags::LOCAL_THUMB | db::EntryFlags::LOCAL_THUMB_FAIL)) return StepResult::unchanged();
    std::filesystem::path path;
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        if (entry.kind == db::EntryKind::Folder) return StepResult::unchanged();
        auto p = db::fe::fe_impl::entry_cache_path(ctx.store, entry.id, entry.name);
        if (!p.ok()) return StepResult::unchanged();
        path = p->to_path_buf();
    } else {
        if (!entry.status.contains(db::EntryFlags::LOCAL_BLOB) || entry.kind == db::EntryKind::Folder)
            return StepResult::unchanged();
        auto p = db::fe::fe_impl::entry_path(ctx.store, entry);
        if (!p.ok()) return StepResult::unchanged();
        path = p->to_path_buf();
    }
    auto before = ctx.files().stat(path);
    if (!before.ok()) {
        log::warn(target, "Abort making thumbnail, file blob not exist", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::unchanged();
    }
    if (!entry.content_hash)
        return StepResult::failed(
            Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    // Another file under the entry's name (moved there, or swapped with it)
    // would give its picture to the entry's content: nothing is made until the
    // row follows the file, which runs the step again.
    const bool own_file = entry.is_hidden == db::SyncMode::OnlyOnline ||
                          util::time::matches_recorded(entry, before->inode, before->size, before->modified);
    if (!own_file) {
        log::warn(target, "Abort making thumbnail, file is not the entry's", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::unchanged();
    }
    const std::string& hash = *entry.content_hash;
    auto turn = api::content_thumbnail_turn(hash);
    // One picture is kept per content and shared by all its entries, maybe
    // one the user chose: the entry takes the stored one as it is, unless its
    // row already shows it (its bits were then cleared to have it made again).
    // An entry still marked for the cloud's picture (downloads were off) has
    // the one it records from here on uploaded.
    auto stored = stored_thumbnail(ctx, hash);
    if (stored.ok() && *stored && db::metadata_text(entry.metadata, "thumb_hash") != (*stored)->hash) {
        log::debug(target, "Take the stored thumbnail of the content", {{"id", entry.id}, {"path", path.string()}});
        if (auto written = api::record_taken_thumbnail(ctx, entry, **stored, hash); !written.ok())
            return StepResult::failed(written.error());
        return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                                 db::EntryFlags{db::EntryFlags::LOCAL_THUMB}, hash));
    }
    Looked looked;
    if (stored.ok()) looked = *stored ? (*stored)->hash : std::string();
    // Not held while the picture is made: its write takes the turn again.
    turn.unlock();
    log::debug(target, "Start making thumbnail for file", {{"id", entry.id}, {"path", path.string()}});
    auto guarded = std::make_shared<SameFileStore>(ctx.thumbs, ctx.files(), path, *before, std::move(looked));
    FileSide side = ctx;
    side.thumbs = ctx.thumbs ? guarded : nullptr;
    auto record = make_thumbnail::make_thumbnail_by_kind(side, entry, hash, path.string());
    if (guarded->refused()) {
        log::warn(target, "Abort making thumbnail, file changed while read", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::unchanged();
    }
    // The file may have changed while the thumbnail was made: the outcome is
    // recorded only on a row that still has the content it was made from, and
    // the new content is processed in its own run.
    if (!record) {
        return StepResult::of(db::fe::fe_inner::add_entry_status(
            ctx.database(), entry.id, db::EntryFlags{db::EntryFlags::LOCAL_THUMB_FAIL}, hash));
    }
    if (guarded->kept_stored())
        log::debug(target, "Take the thumbnail stored for the content meanwhile", {{"id", entry.id}, {"path", path.string()}});
    else
        log::debug(target, "Finish making thumbnail for file", {{"id", entry.id}, {"path", path.string()}});
    if (auto written = api::record_taken_thumbnail(ctx, entry, *record, hash); !written.ok())
        return StepResult::failed(written.error());
    // The picture replaced the one the other entries of the content show.
    if (auto shared = api::record_shared_thumbnail(ctx, hash, *record); !shared.ok())
        return StepResult::failed(shared.error());
    return StepResult::of(
        db::fe::fe_inner::add_entry_status(ctx.database(), entry.id, db::EntryFlags{db::EntryFlags::LOCAL_THUMB}, hash));
}

}  // namespace vellora::core::entry_state
