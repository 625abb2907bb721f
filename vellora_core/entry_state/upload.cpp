/*
 * Carries one entry's content, and apart from that its thumbnail, to the cloud. Both steps first
 * ask whether they apply and answer unchanged when they do not. The content step compares the file
 * with the entry's row before and after the transfer and reports the entry to the cloud only when
 * both comparisons hold; a mismatch ends the run as failed. The thumbnail step asks the cloud
 * first, uploads a freshly sealed blob when the cloud's copy is absent or different, registers it
 * under the content hash and marks the row last.
 */
#include <filesystem>
#include <openssl/rand.h>
#include <system_error>

#include "base/log.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/update_content.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/disk_limits.h"
#include "vellora_core/fs/file_md.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/media_readers.h"
#include "vellora_core/fs/media_type.h"
#include "vellora_core/util/http_api_error.h"
#include "vellora_core/util/time.h"

namespace vellora::core::entry_state {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kUploadTarget = "vellora_core::entry_state::upload";
constexpr std::string_view kUploadThumbTarget = "vellora_core::entry_state::upload_thumbnail";

// Same length, and the same modification time when the entry has one.
Result<bool, Error> upload_file_matches(platform::FileSystem& files, const db::Entry& e, const stdfs::path& p) {
    auto st = files.stat(p);
    if (!st.ok()) return err(Error::from_io(st.error()));
    if (!st->is_regular()) return err(Error::from_io(std::make_error_code(std::errc::is_a_directory)));
    if (std::int64_t(st->size) != e.size) return false;
    // A row without a recorded time is judged by length alone; other content of the same length is
    // then left for the uploader's FileChanged report.
    if (!e.mtime) return true;
    // The file's time is brought to milliseconds first, the unit the row holds, so finer digits
    // cannot make an untouched file look changed.
    return util::time::to_millis(st->modified) == *e.mtime;
}

// The entry's content record taken again from the file.
Result<void, Error> refresh_entry_content(LocalSide& ctx, const Workers& workers, const db::Entry& e,
                                          const stdfs::path& p) {
    platform::FileSystem& files = ctx.files();
    auto st = files.stat(p);
    if (!st.ok()) return err(Error::from_io(st.error()));
    if (!st->is_regular()) return err(Error::from_io(std::make_error_code(std::errc::is_a_directory)));
    const std::uint64_t size = st->size;
    auto hash = fs::util::content_hash(files, p);
    if (!hash.ok()) return err(Error::from_io(hash.error()));
    // The length is from before the hash and the time from after it. If a file grows from 100 to
    // 120 bytes in between, the row gets 100, so the next comparison fails and the record is taken
    // again.
    auto now = files.stat(p);
    if (!now.ok()) return err(Error::from_io(now.error()));
    const std::int64_t ms = util::time::to_millis(now->modified);
    // Used when the context brings no readers of its own. It is a local because `readers` may
    // refer to it until the metadata has been read.
    const fs::LibraryMediaReaders fallback(ctx.file_system, ctx.design_readers);
    const fs::MediaReaders& readers = ctx.media_readers ? *ctx.media_readers : fallback;
    auto md = fs::metadata::file_md_from_path(files, p, readers);
    // The inode is the one the entry already had; length, type, hash, metadata and time come from
    // the file as just read.
    VL_TRY(api::update_entry_content(ctx, workers, e, std::int64_t(size), fs::media_type::from_path(files, p), *hash,
                                     md.metadata, e.inode, ms));
    return {};
}

// From the secure generator, as every object's secret and suffix.
std::string random_text(std::size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, 'A');
    for (auto& c : out) {
        std::uint8_t b = 0;
        do {
            (void)RAND_bytes(&b, 1);
        } while (b >= 248);  // 248 = 4 * 62: no bias
        // Each character is reached by four byte values: 0, 62, 124 and 186 all give 'A', and 247
        // gives index 61, '9'. Bytes 248 to 255 would give the first eight letters a fifth chance.
        c = kChars[b % 62];
    }
    return out;
}

}  // namespace

// Unchanged means there is nothing to do or no file to send; failed leaves the work for a later
// run. The order matters: size limit, comparison, transfer, comparison again, and only then the
// call that tells the cloud about the entry.
StepResult upload_file(LocalSide& ctx, const CloudSide& cloud_side, const Workers& workers, const db::Entry& entry) {
    log::Span span("upload_file");
    if (!upload_file_applies(ctx, cloud_side, entry)) return StepResult::unchanged();
    stdfs::path path;
    // A cloud-only entry has its file in the cache folder, named by id and extension; the others
    // are read at their place in the library.
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        auto p = db::fe::fe_impl::entry_cache_path(ctx.store, entry.id, entry.name);
        if (!p.ok()) return StepResult::unchanged();
        path = p->to_path_buf();
    } else {
        auto p = db::fe::fe_impl::entry_path(ctx.store, entry);
        if (!p.ok()) return StepResult::unchanged();
        path = p->to_path_buf();
    }
    // A missing file is no failure. The entry keeps its flags, and a later change of its name,
    // parent, inode, time or size in the row queues it again.
    if (!ctx.files().stat(path).ok()) {
        log::warn(kUploadTarget, "Abort uploading file: file blob path not exists", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::unchanged();
    }
    if (auto size = fs::util::ensure_max_file_size(ctx.files(), path); !size.ok()) {
        // Only the size limit gives up for good; a failed read is retried.
        if (size.error().kind() != ErrorKind::MaxFileSize) return StepResult::failed(size.error());
        log::warn(kUploadTarget, "Abort uploading file",
                  {{"error", size.error().log_text()}, {"id", entry.id}, {"path", path.string()}});
        // The step's result is that of writing the flag, so a database error here still counts as
        // a failure.
        return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                                 db::EntryFlags{db::EntryFlags::REMOTE_BLOB_FAIL}));
    }
    log::info(kUploadTarget, "Start uploading file", {{"id", entry.id}, {"path", path.string()}});
    auto before = upload_file_matches(ctx.files(), entry, path);
    if (!before.ok()) return StepResult::failed(before.error());
    if (!*before) {
        // The run fails even when the refresh succeeds: `entry` still carries the old length and
        // hash, so going on would upload under a stale record.
        if (auto r = refresh_entry_content(ctx, workers, entry, path); !r.ok()) return StepResult::failed(r.error());
        log::warn(kUploadTarget, "File has been changed before uploading", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has been changed"));
    }
    // Asked for this late so that the size limit and a changed file are dealt with even without an
    // uploader.
    if (!cloud_side.uploader) return StepResult::failed(Error::user("The content uploader is not built"));
    if (auto r = cloud_side.uploader->upload(cloud_side, ctx, entry, path); !r.ok()) {
        // Content that no longer has the recorded hash: the record is taken
        // again from the file, and the next pass uploads what is there.
        if (r.error().kind() == ErrorKind::Chunker && r.error().debug_detail() == "FileChanged") {
            // A failed refresh reports its own error in place of the uploader's, since the row
            // then still describes the old content.
            if (auto re = refresh_entry_content(ctx, workers, entry, path); !re.ok()) return StepResult::failed(re.error());
            log::warn(kUploadTarget, "File has been changed", {{"id", entry.id}, {"path", path.string()}});
            return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has been changed"));
        }
        return StepResult::failed(r.error());
    }
    // Compared with the same `entry` as before, which catches a write during the transfer. The row
    // is not refreshed here: the first comparison of the next run finds the difference and does
    // it.
    auto after = upload_file_matches(ctx.files(), entry, path);
    if (!after.ok()) return StepResult::failed(after.error());
    if (!*after) {
        log::warn(kUploadTarget, "File has been changed after uploading", {{"id", entry.id}, {"path", path.string()}});
        return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has been changed"));
    }
    // The content is already up at this point, so the cloud never hears of an entry whose transfer
    // failed. The REMOTE flag decides between updating the cloud's entry and creating it.
    auto told = entry.status.contains(db::EntryFlags::REMOTE)
                    ? api::update_entry_content_ops::update_remote_entry_content(ctx, entry)
                    : api::create_entry::create_remote_file(ctx, entry);
    if (!told.ok()) return StepResult::failed(told.error());
    log::info(kUploadTarget, "Finish uploading file", {{"id", entry.id}, {"path", path.string()}});
    return StepResult::of(std::move(told));
}

StepResult upload_file_thumbnail(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry) {
    log::Span span("upload_file_thumbnail");
    if (!upload_thumbnail_applies(ctx, cloud_side, entry)) return StepResult::unchanged();
    // The content hash is the key in the local thumbnail store and in the cloud, so nothing below
    // can work without it.
    if (!entry.content_hash)
        return StepResult::failed(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    if (!ctx.thumbs) return StepResult::unchanged();
    auto local = ctx.thumbs->get_thumb(*entry.content_hash);
    if (!local.ok()) return StepResult::failed(local.error());
    if (!*local) return StepResult::unchanged();
    // A reference into what `local` holds, so `local` must stay in scope and untouched until the
    // last use of `rec`.
    const db::ThumbRecord& rec = **local;
    auto remote = http::client::get_thumbnail(cloud_side, *entry.content_hash);
    if (remote.ok() && remote->matches(rec)) {
        log::info(kUploadThumbTarget, "Thumbnail is already uploaded", {{"id", entry.id}});
        // Reached when the cloud already has this thumbnail, for instance after a run that
        // registered it but did not get to mark the row.
        StepResult marked = mark_thumbnail_uploaded(ctx, entry.id, rec);
        if (marked.kind == StepResult::Kind::Failed) return marked;
        return StepResult::unchanged();
    }
    // Not found means go on and upload. After another error it is unknown what the cloud holds, so
    // the step fails instead.
    if (!remote.ok() && !is_cloud_not_found(remote.error())) {
        log::error(kUploadThumbTarget, "Failed to get remote thumbnail",
                   {{"error", remote.error().log_text()}, {"id", entry.id}});
        return StepResult::failed(remote.error());
    }
    log::info(kUploadThumbTarget, "Start uploading thumbnail", {{"id", entry.id}});
    // Drawn anew for each upload. The same secret must go to the sealing and to the blob upload,
    // or the stored object could not be opened with the secret recorded for it.
    const std::string secret = random_text(32), suffix = random_text(8);
    auto sealed = blocks::seal_object(secret, rec.data);
    if (!sealed.ok()) return StepResult::failed(sealed.error());
    // Length and hash are the thumbnail record's own, not those of the sealed bytes sent beside
    // them.
    auto blob = http::client::upload_blob(cloud_side, sealed->bytes, rec.size, rec.hash, suffix, secret, sealed->chunker);
    if (!blob.ok()) return StepResult::failed(blob.error());
    // Has to follow the blob upload, whose returned hash is what ties the thumbnail to its
    // content.
    if (auto r = http::client::create_thumbnail(cloud_side, *entry.content_hash, blob->hash, rec.size, rec.content_type,
                                                rec.width, rec.height);
        !r.ok())
        return StepResult::failed(r.error());
    log::info(kUploadThumbTarget, "Finish uploading thumbnail", {{"id", entry.id}});
    // Marked last, so a failure further up leaves the row unmarked and the step is still due.
    return mark_thumbnail_uploaded(ctx, entry.id, rec);
}

}  // namespace vellora::core::entry_state
