#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/db/entry_time.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/file_md.h"
#include "vellora_core/fs/media_readers.h"
#include "vellora_core/fs/media_type.h"

namespace vellora::core::entry_state {
namespace {

constexpr std::string_view kFileMetadataTarget = "vellora_core::entry_state::extract_file_metadata";
// The keys the file's own metadata brings.
constexpr std::string_view kFileMdKeys[] = {"creation",    "modification", "has_alpha", "image_height",
                                            "image_width", "orientation",  "where_from"};

// Writes the file's keys into `meta`, noting the ones whose value changes.
void apply_file_md(const db::Metadata& file, db::Metadata& meta) {
    for (std::string_view key : kFileMdKeys) {
        auto value = db::fe::metadata::get_json(file, key);
        if (value) (void)db::fe::metadata::insert_json(meta, key, *value);
    }
}

}  // namespace

StepResult extract_file_metadata(LocalSide& ctx, const db::Entry& entry) {
    log::Span span("extract_file_metadata");
    if (entry.is_hidden == db::SyncMode::OnlyOnline) return StepResult::unchanged();
    constexpr std::int64_t mask =
        db::EntryFlags::LOCAL_BLOB | db::EntryFlags::LOCAL_METADATA | db::EntryFlags::LOCAL_METADATA_FAIL;
    if ((entry.status.bits & mask) != db::EntryFlags::LOCAL_BLOB) return StepResult::unchanged();
    auto path = db::fe::fe_impl::entry_path(ctx.store, entry);
    if (!path.ok()) return StepResult::unchanged();
    const std::filesystem::path p = path->to_path_buf();
    auto before = ctx.files().stat(p);
    if (!before.ok()) {
        log::warn(kFileMetadataTarget, "Abort extracting file metadata, file blob not exist",
                  {{"id", entry.id}, {"path", p.string()}});
        return StepResult::unchanged();
    }
    // Another file under the entry's name (moved there, or swapped with it)
    // would give its size and times to the entry, and a picture's are not
    // read again once it is processed: nothing is stored until the row
    // follows the file, which runs the step again.
    if (!util::time::matches_recorded(entry, before->inode, before->size, before->modified)) {
        log::warn(kFileMetadataTarget, "Abort extracting file metadata, file is not the entry's",
                  {{"id", entry.id}, {"path", p.string()}});
        return StepResult::unchanged();
    }
    const fs::LibraryMediaReaders fallback(ctx.file_system, ctx.design_readers);
    const fs::MediaReaders& readers = ctx.media_readers ? *ctx.media_readers : fallback;
    fs::metadata::FileMd md = fs::metadata::file_md_from_path(ctx.files(), p, readers);
    if (auto after = ctx.files().stat(p); !after.ok() || !same_file(*before, *after)) {
        log::warn(kFileMetadataTarget, "Abort extracting file metadata, file changed while read",
                  {{"id", entry.id}, {"path", p.string()}});
        return StepResult::unchanged();
    }
    if (md.media) {
        auto r = api::update_media_metadata(ctx, entry, std::move(*md.media));
        if (!r.ok()) return StepResult::failed(r.error());
    }
    db::Metadata meta = db::fe::metadata::clone(entry.metadata);
    meta.changed = std::set<std::string>{};
    apply_file_md(md.metadata, meta);
    const std::string type = fs::media_type::from_path(ctx.files(), p);
    StepResult written = StepResult::unchanged();
    if (type == entry.content_type) {
        auto changes = db::fe::metadata::changes(meta);
        if (changes && !changes->is_empty())
            written = StepResult::of(api::update_entry_metadata_ops::add_entry_metadata(ctx, entry, std::move(*changes)));
    } else {
        meta.changed.reset();
        written = StepResult::of(api::update_entry_metadata(ctx, entry, type, std::move(meta)));
    }
    // A reader that failed fails again on the same file: the bit keeps the
    // step from reading (and logging) it at every pass. A refresh of the
    // thumbnails or a new content clears it.
    if (!md.unreadable || written.kind == StepResult::Kind::Failed) return written;
    return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                             db::EntryFlags{db::EntryFlags::LOCAL_METADATA_FAIL}));
}

}  // namespace vellora::core::entry_state
