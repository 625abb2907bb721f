/*
 * Cuts a file into blocks, seals and sends those the cloud lacks, then saves and registers the
 * resulting block list. BlockUploader::upload drives the sequence: index lookup, cut, comparison
 * with the local list, parallel calls to upload_object, local save, registration. The file is not
 * locked, so change is detected by comparing size, time and content at several points, and a
 * mismatch ends the upload before a list is saved. A re-upload mark on the entry bypasses both the
 * lookup and the reuse of old blocks, and is cleared only after registration succeeds.
 */
#include "vellora_core/blocks/uploader.h"

#include <fcntl.h>
#include <sodium.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "libs/chunker/aead.h"
#include "vellora_core/blocks/cut.h"
#include "vellora_core/blocks/parallel.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/http/client.h"
#include "vellora_core/util/time.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kUploaderTarget = "vellora_core::blocks::uploader";

std::string upload_random_text(std::size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine;
    // only a negative result means there is no usable generator, and then no secret may be
    // produced.
    if (sodium_init() < 0) std::abort();
    std::string out(n, 'A');
    // 62 is 26 + 26 + 10, the characters without the closing NUL. randombytes_uniform draws evenly
    // from 0 to 61, where a plain modulo of a random byte would favour some characters.
    for (auto& c : out) c = kChars[randombytes_uniform(62)];
    return out;
}

// Keeps the chunker's debug text beside the message, because is_file_changed recognises an error
// by that detail.
Error upload_chunker_error(const chunker::Error& e) { return Error::wrap(ErrorKind::Chunker, e.text(), e.debug()); }

// Two equal stamps mean that neither length nor time moved between two looks. An edit that
// preserves both goes unnoticed here, which is why upload also compares the content hash.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

Result<FileStamp, std::error_code> stamp_of(platform::FileSystem& files, const stdfs::path& p) {
    VL_TRY_ASSIGN(platform::FsStat st, files.stat(p));
    return FileStamp{static_cast<std::int64_t>(st.size),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(st.modified.time_since_epoch()).count()};
}

// Positioned reads of one descriptor, from `offset` on.
class UploadFileReader final : public chunker::Reader {
public:
    // Borrows the descriptor: the caller keeps it open while reading and closes it afterwards.
    UploadFileReader(platform::FileSystem& files, int fd, std::uint64_t offset) : files_(files), fd_(fd), offset_(offset) {}
    Result<std::size_t, std::error_code> read(std::uint8_t* out, std::size_t n) override {
        VL_TRY_ASSIGN(std::size_t got, files_.read_at(fd_, out, n, offset_));
        // Advances by what was really read, so after a short read the next call continues at the
        // right byte.
        offset_ += got;
        return got;
    }

private:
    platform::FileSystem& files_;
    int fd_;
    std::uint64_t offset_;
};

// Length and, when the entry has one, modification time in whole milliseconds.
Result<bool, Error> file_matches_entry(platform::FileSystem& files, const db::Entry& e, const stdfs::path& p) {
    auto stamped = stamp_of(files, p);
    if (!stamped.ok()) return err(Error::from_io(stamped.error()));
    const FileStamp st = *stamped;
    if (st.size != e.size) return false;
    // Without a recorded time, equal length alone counts as a match.
    if (!e.mtime) return true;
    // Rounds down on both sides of zero, whereas plain integer division would round negative times
    // up. For -1500000 ns, (1500000 + 999999) / 1000000 is 2, giving -2 ms; +1500000 ns gives 1
    // ms.
    const std::int64_t ms = st.mtime_ns >= 0 ? st.mtime_ns / 1000000 : -((-st.mtime_ns + 999999) / 1000000);
    return ms == *e.mtime;
}

using UploadOutcome = Result<files::RemoteBlob, Error>;

// Reads one block again from disk, seals it and stores it as its own object. Runs on several
// blocks at once, so each call opens its own descriptor and fills its own buffer.
UploadOutcome upload_object(platform::FileSystem& files, const http::ApiClient& api, const db::Entry& entry,
                            const stdfs::path& path, const chunker::LocalBlock& b, const chunker::PlainCheck& check) {
    const std::string secret = random_secret();
    const std::string suffix = random_suffix();
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    std::vector<std::uint8_t> buf;
    UploadFileReader reader(files, fd->get(), b.offset);
    // The characters of the secret serve directly as key bytes. The span only points into the
    // string, so secret must outlive the sealing.
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    // The object holds what was cut, or nothing is stored under that hash.
    auto sealed = chunker::read_checked_sealed(3, reader, b.size, check, key, buf);
    (void)files.close(std::move(fd).value());
    // Two outcomes are kept apart: an error means reading or sealing failed, while a false value
    // means the bytes no longer pass the check taken during the cut.
    if (!sealed.ok()) return err(upload_chunker_error(sealed.error()));
    if (!*sealed) {
        log::warn(kUploaderTarget, "File has been changed during uploading", {{"id", entry.id}, {"path", path.string()}});
        return err(Error::with_text(ErrorKind::FileError, "File has been changed"));
    }
    // The block check covers only this block's range. Comparing the whole file with the entry also
    // stops the upload when a different part was edited meanwhile.
    VL_TRY_ASSIGN(bool same, file_matches_entry(files, entry, path));
    if (!same) {
        log::warn(kUploaderTarget, "File has been changed during uploading", {{"id", entry.id}, {"path", path.string()}});
        return err(Error::with_text(ErrorKind::FileError, "File has been changed"));
    }
    // Taken before buf is moved into the call, since the size is needed for the comparison
    // afterwards.
    const std::uint64_t sent = buf.size();
    auto blob = http::client::upload_blob(api, entry.size, b.hash, suffix, secret, b.chunker, std::move(buf));
    if (!blob.ok()) return err(blob.error().to_core());
    // A blob whose reported size differs from the sealed bytes sent is refused, so it never enters
    // a block list. The message uses the form without the secret.
    if (blob->size != sent)
        return err(Error::with_text(ErrorKind::UploadError, "Upload response blob size mismatch: " + std::to_string(sent) +
                                                                " != " + std::to_string(blob->size) +
                                                                ", blob: " + blob->debug_without_secret()));
    return std::move(blob).value();
}

}  // namespace

std::string random_secret() { return upload_random_text(32); }
std::string random_suffix() { return upload_random_text(8); }

// Only errors wrapped from the chunker qualify; a FileError has another kind and yields false.
bool is_file_changed(const Error& e) { return e.kind() == ErrorKind::Chunker && e.debug_detail() == "FileChanged"; }

Result<void, Error> BlockUploader::upload(const CloudSide& ctx, const FileSide& file_side, const db::Entry& entry,
                                         const stdfs::path& path) {
    if (!entry.content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    const std::string& hash = *entry.content_hash;
    log::info(kUploaderTarget, "Start uploading blocks for file: " + std::to_string(entry.id));
    // The cast yields null for an empty cloud pointer as well as for a cloud of another type, so
    // one test covers both.
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    if (!ctx.blocks) return err(Error::user("This library has no block store"));

    // A marked entry skips the lookup, because an index found in the cloud would end the upload
    // before a block is sent.
    if (!is_marked_for_reupload(entry.id)) {
        auto known = http::client::get_block_index(*api, hash);
        if (known.ok()) {
            log::info(kUploaderTarget, "File is already uploaded, file: " + std::to_string(entry.id));
            VL_TRY(ctx.blocks->save(std::move(known).value()));
            return {};
        }
        const Error e = known.error().to_core();
        // Not found is the one failure that lets the upload go on; others end it, as they do not
        // tell whether the content is there.
        if (!entry_state::is_cloud_not_found(e)) {
            log::error(kUploaderTarget, "Failed to get remote blocks for file: " + std::to_string(entry.id),
                       {{"error", e.log_text()}});
            return err(e);
        }
    }

    // The cut; the content hash is taken from the same reads.
    platform::FileSystem& files = file_side.files();
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(upload_chunker_error(chunker::Error::from_io(fd.error())));
    // Stamped before the cut and again after it. The times are compared in nanoseconds, so a write
    // within the same millisecond still shows.
    auto before = stamp_of(files, path);
    if (!before.ok()) {
        (void)files.close(std::move(fd).value());
        return err(upload_chunker_error(chunker::Error::from_io(before.error())));
    }
    // release gives up ownership of the descriptor to cut_file, so it is not closed here on the
    // paths that follow.
    auto cut = cut_file(files, fd->release(), entry.content_type, {chunker::default_encryption(), false});
    if (!cut.ok()) return err(upload_chunker_error(cut.error()));
    auto after = stamp_of(files, path);
    if (!after.ok()) return err(upload_chunker_error(chunker::Error::from_io(after.error())));
    if (!(*after == *before)) return err(upload_chunker_error(chunker::Error::file_changed()));
    // The file may have been steady during the cut and still differ from what the entry recorded.
    // Going on would register these blocks under another content's hash.
    if (cut->content_hash != hash) {
        log::warn(kUploaderTarget, "File content does not match its recorded hash", {{"id", entry.id}, {"path", path.string()}});
        return err(upload_chunker_error(chunker::Error::file_changed()));
    }
    std::vector<chunker::LocalBlock> fresh = std::move(cut->blocks);
    std::map<std::uint64_t, chunker::PlainCheck> checks;
    // Blocks and checks are parallel lists. Keying by offset lets a block find its check after the
    // diff has reduced the list and shifted the indexes.
    for (std::size_t i = 0; i < fresh.size(); ++i) checks[fresh[i].offset] = cut->checks[i];

    std::vector<files::Block> reused;
    std::vector<chunker::LocalBlock> to_upload = fresh;
    if (!is_marked_for_reupload(entry.id)) {
        VL_TRY_ASSIGN(auto old, ctx.blocks->get(hash));
        if (old) {
            std::vector<chunker::LocalBlock> old_local;
            for (const auto& b : old->blocks) old_local.push_back(files::to_local(b));
            auto diff = chunker::diff_blocks(std::move(old_local), fresh);
            std::map<std::uint64_t, bool> unchanged;
            for (const auto& b : diff.unchanged) unchanged[b.offset] = true;
            // Copies come from the old list, not from the diff, because only files::Block carries
            // the bucket, suffix and secret needed to open the stored object.
            for (const auto& b : old->blocks)
                if (unchanged.count(b.offset)) reused.push_back(b);
            to_upload = std::move(diff.changed);
        }
    }

    // One slot per block, and each task writes only its own, so the tasks need no lock. The loop
    // below dereferences the slots, hence an exception is also turned into an outcome.
    std::vector<std::optional<UploadOutcome>> results(to_upload.size());
    run_parallel(to_upload.size(), [&](std::size_t i) {
        try {
            results[i] = upload_object(files, *api, entry, path, to_upload[i], checks.at(to_upload[i].offset));
        } catch (const std::exception& e) {
            results[i] = UploadOutcome(err(Error::from_io(std::string("upload failed: ") + e.what(), "Custom { kind: Other }")));
        }
    });
    std::vector<files::Block> list;
    for (std::size_t i = 0; i < to_upload.size(); ++i) {
        // Reports the failure with the lowest index, whichever happened first in time. Nothing is
        // saved or registered then.
        if (!results[i]->ok()) return err(results[i]->error());
        const auto& b = to_upload[i];
        const files::RemoteBlob& r = **results[i];
        list.push_back(files::Block{b.offset, b.size, b.weak_hash, b.hash, r.bucket, r.suffix, r.secret, b.chunker});
    }
    list.insert(list.end(), reused.begin(), reused.end());
    // New blocks come first in the list and reused ones after. With blocks at 0, 100 and 200 where
    // only 100 changed, the list is 100, 0, 200 before sorting and 0, 100, 200 after.
    std::stable_sort(list.begin(), list.end(), [](const files::Block& a, const files::Block& b) { return a.offset < b.offset; });
    const std::string text = files::write_blocks(list);
    // Saved locally before registering: if registration fails, a later unmarked attempt finds this
    // list and can reuse its blocks instead of sending them again.
    VL_TRY(ctx.blocks->save(files::BlockIndex{hash, list, entry.size, entry.content_type}));
    auto registered = http::client::create_block_index(*api, hash, text, entry.size, entry.content_type);
    if (!registered.ok()) return err(registered.error().to_core());
    // Reached only on full success; an earlier error return leaves the mark in place for the next
    // attempt.
    unmark(entry.id);
    return {};
}

}  // namespace vellora::core::blocks
