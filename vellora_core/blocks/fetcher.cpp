/*
 * Brings the content of a library entry from the cloud, block by block, and puts it in place only
 * once it has been checked. BlockFetcher::fetch registers one shared handle per entry id and
 * queues a pool job, which runs fetch_file and publishes its result through the FetchOutcome that
 * the handles wait on. fetch_file gets the block list, fills a partial file in the cache folder
 * with parallel calls to fetch_block, hashes the whole, then moves it to the target. The order
 * matters: checks and the sync come before the move, and the block list is saved only after it.
 */
#include "vellora_core/blocks/fetcher.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "base/log.h"
#include "libs/chunker/aead.h"
#include "libs/codec/json_text.h"
#include "vellora_core/blocks/parallel.h"
#include "vellora_core/blocks/progress.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/fetch.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/disk_limits.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/fs/make_dir.h"
#include "vellora_core/http/client.h"
#include "vellora_core/util/time.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;

// Empty when no url can be built for the block; fetch_block turns that into an InvalidUrl error.
std::optional<std::string> block_object_url(const Stores& ctx, const files::Block& b) {
    return object_url(ctx.config.hosts(), b.hash, b.bucket, b.suffix);
}
constexpr std::string_view kFetcherTarget = "vellora_core::blocks::fetcher";

Error chunker_error(const chunker::Error& e) { return Error::wrap(ErrorKind::Chunker, e.text(), e.debug()); }

// Content that does not verify: a chunker Io error of the invalid-data kind.
Error invalid_content(std::string text) {
    return chunker_error(chunker::Error::io_with(std::errc::illegal_byte_sequence, std::move(text)));
}

// The list must be the asked content's, start at 0, go on without gap or
// overlap, hold no block over the block size and add up to the entry's size.
Result<void, Error> check_block_list(const files::BlockIndex& idx, const std::string& file_hash, std::int64_t size) {
    if (idx.file_hash != file_hash) return err(invalid_content("Block list is for another file: " + idx.file_hash));
    std::uint64_t at = 0;
    for (const auto& b : idx.blocks) {
        // With blocks of 4, 4 and 2 bytes the offsets must be 0, 4 and 8, and `at` ends at 10.
        // Because ranges cannot overlap, the parallel jobs can write to the partial file without a
        // lock between them.
        if (b.offset != at)
            return err(invalid_content("Block list has a gap or an overlap at offset " + std::to_string(b.offset)));
        if (b.size == 0 || b.size > chunker::kBlockSize)
            return err(invalid_content("Block size out of range at offset " + std::to_string(b.offset)));
        at += b.size;
    }
    // The sign is tested first, since -1 cast to unsigned would become a huge number. An empty
    // list passes for an entry of size 0 and for no other size.
    if (size < 0 || at != static_cast<std::uint64_t>(size))
        return err(invalid_content("Block sizes add up to " + std::to_string(at) + ", not " + std::to_string(size)));
    return {};
}

// The hash a block's plain bytes must have: over the bytes, followed by zeros
// up to the block size when the descriptor pads the last block.
std::string block_bytes_hash(const std::vector<std::uint8_t>& plain, bool pad) {
    // A block that is already full needs no zeros, so its hash is the same with or without
    // padding. The zeros only enter the hash; they are not written to the file.
    if (!pad || plain.size() >= chunker::kBlockSize) return chunker::sha256_hex(plain);
    std::vector<std::uint8_t> padded(chunker::kBlockSize, 0);
    std::copy(plain.begin(), plain.end(), padded.begin());
    return chunker::sha256_hex(padded);
}

// How one block failed: content that did not open, or anything else. An
// object that came short or verified as other bytes is a damaged transfer,
// tried again by a later pass; only one that does not open marks the entry.
struct BlockFailure {
    bool content = false;
    Error error;
};

// Opens the partial file anew for each block, so parallel jobs share no descriptor. The file must
// exist already: there is no O_CREAT here, and no O_TRUNC, which would wipe the blocks other jobs
// have written.
Result<void, Error> write_block(platform::FileSystem& files, const stdfs::path& partial, std::uint64_t offset,
                                const std::vector<std::uint8_t>& plain) {
    auto out = files.open(partial, O_WRONLY);
    if (!out.ok()) return err(Error::from_io(out.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (auto r = platform::write_all_at(files, out->get(), bytes, offset); !r.ok()) return err(Error::from_io(r.error()));
    // Closed by hand rather than left to the descriptor's owner, because a close can report a late
    // write error and the block would then wrongly count as written.
    if (auto r = files.close(std::move(out).value()); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

// The old local file's copy of the block, when it still holds those bytes.
std::optional<std::vector<std::uint8_t>> local_copy(platform::FileSystem& files, const stdfs::path& old_file,
                                                    const files::Block& old, const files::Block& b, bool pad) {
    // Each way this can fail gives an empty result rather than an error, and fetch_block then
    // downloads the block instead.
    if (old.size != b.size) return std::nullopt;
    auto in = files.open(old_file, O_RDONLY);
    if (!in.ok()) return std::nullopt;
    std::vector<std::uint8_t> buf(b.size);
    auto got = platform::read_full_at(files, in->get(), buf.data(), buf.size(), old.offset);
    (void)files.close(std::move(in).value());
    if (!got.ok() || *got != buf.size()) return std::nullopt;
    // The saved block list tells what the old file held when the list was made. Hashing the bytes
    // again catches a file that was edited since.
    if (block_bytes_hash(buf, pad) != b.hash) return std::nullopt;
    return buf;
}

// Holds references only, so what fetch_file passes in must outlive the parallel run. The jobs only
// read `local`; they write to `partial` at separate offsets.
struct BlockJob {
    const Context& ctx;
    const stdfs::path& partial;
    const stdfs::path& target;
    const std::unordered_map<std::string, files::Block>& local;
    TransferProgress& progress;
};

std::optional<BlockFailure> fetch_block(const BlockJob& job, const files::Block& b) {
    auto parsed = chunker::parse_descriptor(b.chunker);
    // An unreadable descriptor counts as bad content, since asking for the object again would not
    // change it.
    if (!parsed.ok()) return BlockFailure{true, chunker_error(parsed.error())};
    const chunker::ChunkerOptions options = *parsed;
    if (auto it = job.local.find(b.hash); it != job.local.end()) {
        // The old file is still at the target at this point: it is replaced or moved aside only
        // after all blocks are in and checked.
        if (auto bytes = local_copy(job.ctx.files(), job.target, it->second, b, options.pad_last_block)) {
            if (auto w = write_block(job.ctx.files(), job.partial, b.offset, *bytes); !w.ok())
                return BlockFailure{false, w.error()};
            // Reused bytes count as progress too, because the total that fetch_file computes
            // covers the whole list and not just the downloads.
            job.progress.add(b.size);
            return std::nullopt;
        }
    }
    auto url = block_object_url(job.ctx, b);
    if (!url) return BlockFailure{false, Error::with_text(ErrorKind::InvalidUrl, "Invalid remote block url")};
    log::debug(kFetcherTarget, "Downloading block from url: " + *url);
    // A block that does not open or verify is asked for once more before it
    // counts as failed: a damaged transfer is not a damaged object.
    std::optional<BlockFailure> last;
    // Only objects that arrived but are short, do not open or do not verify use the second
    // attempt. Failures to download or to write return at once. `last` keeps the failure of the
    // latest attempt, so a block that fails to open and then fails its hash is reported as the
    // latter.
    for (int attempt = 0; attempt < 2; ++attempt) {
        curl_http::RequestOptions options_http;
        if (auto limit = job.ctx.config.max_recv_speed()) options_http.max_recv_speed_ = *limit;
        TransferProgress* progress = &job.progress;
        // The delta is a double; zero and negative values are dropped before the cast, as a
        // negative one has no meaning as an unsigned count.
        options_http.progress_ = [progress](double, double, double delta, double) {
            if (delta > 0) progress->add(static_cast<std::uint64_t>(delta));
            return true;
        };
        auto object = http::client::download(*url, std::move(options_http));
        if (!object.ok()) return BlockFailure{false, object.error().to_core()};
        // An object holds more than the plain bytes: a block of 1000 needs at least 1016 bytes
        // plus the nonce of its encryption. Testing this first lets a cut-off transfer be told
        // apart from an object that does not open.
        if (object->size() < b.size + 16 + chunker::nonce_size(options.encryption)) {
            last = BlockFailure{false, chunker_error(chunker::Error::io_with(
                                           std::errc::io_error, "Block object too short at offset " + std::to_string(b.offset)))};
            continue;
        }
        chunker::SpanReader reader(*object);
        std::vector<std::uint8_t> plain;
        chunker::VectorWriter writer(plain);
        const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(b.secret.data()), b.secret.size());
        auto opened = chunker::decrypt(options, reader, writer, b.size, key);
        if (!opened.ok()) {
            // The object had its full length and still did not open, so this is the one failure in
            // the loop that is marked as content.
            last = BlockFailure{true, chunker_error(opened.error())};
            continue;
        }
        // The size is compared as well as the hash: with padding, plain bytes that differ only in
        // the number of trailing zeros would give the same hash.
        if (plain.size() != b.size || block_bytes_hash(plain, options.pad_last_block) != b.hash) {
            last = BlockFailure{false, invalid_content("Block does not match its hash at offset " + std::to_string(b.offset))};
            continue;
        }
        if (auto w = write_block(job.ctx.files(), job.partial, b.offset, plain); !w.ok())
            return BlockFailure{false, w.error()};
        return std::nullopt;
    }
    return last;
}

// Copies the whole file to a new `to` and syncs it.
platform::FsResult<void> fetch_copy(platform::FileSystem& files, const stdfs::path& from, const stdfs::path& to) {
    // O_TRUNC lets a copy start clean over a leftover of an earlier one. The data goes across in
    // pieces of up to 1 MiB, so memory use does not grow with the file.
    VL_TRY_ASSIGN(platform::UniqueFd in, files.open(from, O_RDONLY));
    VL_TRY_ASSIGN(platform::UniqueFd out, files.open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    std::vector<char> buf(1 << 20);
    for (;;) {
        VL_TRY_ASSIGN(std::size_t n, files.read(in.get(), buf.data(), buf.size()));
        if (n == 0) break;
        VL_TRY(platform::write_all(files, out.get(), std::string_view(buf.data(), n)));
    }
    VL_TRY(files.fsync(out.get()));
    VL_TRY(files.close(std::move(out)));
    return files.close(std::move(in));
}

// Renames, or copies and removes across file systems. The bytes are synced
// before they take the name, and the folder after, so a power cut leaves
// the file whole or not there. Without `replace` whatever appeared at `to`
// meanwhile is kept and the move fails.
Result<void, Error> fetch_move(platform::FileSystem& files, const stdfs::path& from, const stdfs::path& to, bool replace) {
    // Used for the direct move and for the second step of the copy, so the `replace` rule holds on
    // both ways.
    auto take_name = [&](const stdfs::path& a, const stdfs::path& b) {
        return replace ? files.rename(a, b) : files.rename_noreplace(a, b);
    };
    auto moved = take_name(from, to);
    if (!moved.ok()) {
        // Only a move between file systems falls back to copying. Other errors end here, including
        // that of a name already taken when `replace` is false.
        if (moved.error() != std::errc::cross_device_link) return err(Error::from_io(moved.error()));
        // The copy is made in the target's own folder, as "report.pdf" by way of
        // ".report.pdf.vellora-tmp", so that the final step is a rename within one folder and
        // nobody sees a half-copied file under the real name.
        const stdfs::path tmp = to.parent_path() / ("." + to.filename().string() + ".vellora-tmp");
        auto copied = fetch_copy(files, from, tmp);
        // The source is removed only after the copy has taken the name; until then a failure
        // removes the temporary file and leaves `from` as it was.
        if (copied.ok()) copied = take_name(tmp, to);
        if (!copied.ok()) {
            (void)files.unlink(tmp);
            return err(Error::from_io(copied.error()));
        }
        (void)files.unlink(from);
    }
    if (auto r = files.sync_dir(to.parent_path()); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

// Whether `path` is there; an error other than its absence is not an answer.
Result<bool, Error> fetch_exists(platform::FileSystem& files, const stdfs::path& path) {
    auto st = files.stat(path);
    if (st.ok()) return true;
    // A parent that is not a folder also means that nothing can be at the path. Other errors are
    // passed on, as taking them for absence could make the caller treat an existing file as
    // missing.
    if (st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory) return false;
    return err(Error::from_io(st.error()));
}

// The partial file goes with a fetch that did not move it into place.
struct PartialCleanup {
    // Both are references, so the object must be declared after the path it names and in the same
    // or an inner scope.
    platform::FileSystem& files;
    const stdfs::path& path;
    bool armed = true;
    ~PartialCleanup() {
        if (armed) (void)files.unlink(path);
    }
};

// Makes the finished partial file's bytes durable before it is moved into place.
Result<void, Error> sync_file(platform::FileSystem& files, const stdfs::path& path) {
    // The blocks were written through other descriptors that are closed by now. fsync works on the
    // file and not on the descriptor's own writes, so a read-only open is enough.
    auto fd = files.open(path, O_RDONLY);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    if (auto r = files.fsync(fd->get()); !r.ok()) return err(Error::from_io(r.error()));
    if (auto r = files.close(std::move(fd).value()); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

std::optional<std::string> metadata_text(const db::Entry& e, std::string_view key) {
    // Empty for missing metadata, text that does not parse, a value that is no object, an absent
    // key and a value that is no string. The times are optional, so none of these is an error.
    if (e.metadata.is_empty()) return std::nullopt;
    auto v = codec::parse(e.metadata.json);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    const codec::Value* m = v->find(key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->as_string();
}

}  // namespace

Result<void, Error> set_file_modified_time(platform::FileSystem& files, const stdfs::path& path, const std::string& time) {
    auto t = util::time::parse_datetime(time);
    // Parsed before the file is touched, so a malformed time leaves the old one in place.
    if (!t.ok()) return err(Error::from_date_parse(t.error()));
    if (auto r = files.set_modified_time(path, *t); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

Result<void, Error> set_file_created_time(const stdfs::path& path, const std::string& time) {
    // The time is still parsed, so a malformed one gives an error here just as it does for the
    // modification time.
    auto t = util::time::parse_datetime(time);
    if (!t.ok()) return err(Error::from_date_parse(t.error()));
    log::debug(kFetcherTarget, "The creation time of a file is not set on this system: " + path.string());
    return {};
}

Result<std::filesystem::path, Error> SharedFetchHandle::wait() {
    // Blocks without a limit until the job stores a value or closes. The value is copied and stays
    // in place, so several holders, or one holder twice, receive the same result. It is looked at
    // before `closed`, which is set after a normal end as well.
    std::unique_lock l(outcome_->mu);
    outcome_->cv.wait(l, [&] { return outcome_->value.has_value() || outcome_->closed; });
    if (outcome_->value) return *outcome_->value;
    return err(Error::channel_recv());
}

Result<std::filesystem::path, Error> SharedFetchHandle::recv_timeout(std::chrono::milliseconds limit) {
    std::unique_lock l(outcome_->mu);
    // The flag in the error tells the two empty cases apart: true when the limit ran out and a
    // later call may still succeed, false when the job ended without an outcome.
    if (!outcome_->cv.wait_for(l, limit, [&] { return outcome_->value.has_value() || outcome_->closed; }))
        return err(Error::channel_recv_timeout(true));
    if (outcome_->value) return *outcome_->value;
    return err(Error::channel_recv_timeout(false));
}

Result<std::filesystem::path, Error> fetch_target(const Stores& ctx, const db::Entry& entry) {
    // The path depends on the sync mode, so an entry switched between cloud-only and kept locally
    // gets another target, which fetch_still_wanted then sees as a move.
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        VL_TRY_ASSIGN(auto p, db::fe::fe_impl::entry_cache_path(ctx.store, entry.id, entry.name));
        return p.to_path_buf();
    }
    VL_TRY_ASSIGN(auto p, db::fe::fe_impl::entry_path(ctx.store, entry));
    return p.to_path_buf();
}

namespace {
Result<std::optional<db::Entry>, Error> stored_entry(const Stores& ctx, std::int64_t id) {
    db::Database database = ctx.store.database;
    return db::fe::run_expect<db::fe::reply::MaybeEntry>(database, db::fe::op::FetchEntry{db::fe::op::ById{id}});
}
}  // namespace

Result<void, Error> fetch_still_wanted(const Stores& ctx, const db::Entry& entry, const stdfs::path& target) {
    // A failed lookup is passed on as its own error and also stops the fetch.
    VL_TRY_ASSIGN(auto stored, stored_entry(ctx, entry.id));
    bool wanted = stored && !stored->is_deleted && stored->content_hash == entry.content_hash;
    if (wanted) {
        auto now = fetch_target(ctx, *stored);
        // Compares paths as well as content: an entry renamed from a.txt to b.txt keeps its hash,
        // yet the bytes fetched for a.txt must not land under the old name. A target that cannot
        // be computed counts as no longer wanted.
        wanted = now.ok() && *now == target;
    }
    if (!wanted)
        return err(Error::with_text(ErrorKind::FileError,
                                    "Entry changed while its content was fetched: " + std::to_string(entry.id)));
    return {};
}

Result<void, Error> fetch_file(const Context& ctx, Sender<FetcherEvent> events, const db::Entry& entry,
                               const stdfs::path& target) {
    return fetch_file(ctx, std::move(events), entry, target, {});
}

Result<void, Error> fetch_file(const Context& ctx, Sender<FetcherEvent> events, const db::Entry& entry,
                               const stdfs::path& target, const std::function<Result<void, Error>()>& still_wanted) {
    // The hash names the block list to ask for and is what the finished file is checked against,
    // so nothing can be fetched without it.
    if (!entry.content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    const std::string& hash = *entry.content_hash;
    platform::FileSystem& files = ctx.files();
    std::optional<std::string> old_hash;
    VL_TRY_ASSIGN(const bool in_place, fetch_exists(files, target));
    if (in_place) {
        auto h = fs::util::content_hash(ctx.files(), target);
        if (!h.ok()) return err(Error::from_io(h.error()));
        // The right bytes are already there. This returns success without sending a Fetched event,
        // setting times or saving a block list.
        if (*h == hash) return {};
        old_hash = *h;
    }
    // A negative size becomes 0 only for the space checks; check_block_list gets the entry's own
    // value and refuses it.
    const std::uint64_t size = entry.size > 0 ? static_cast<std::uint64_t>(entry.size) : 0;
    const stdfs::path cache = ctx.config.cache_path();
    // The partial file lives in the cache folder, the file itself in the library.
    VL_TRY(fs::util::ensure_free_space(ctx.files(), target.parent_path().empty() ? cache : target.parent_path(), size));
    // Both places are checked because the move may have to copy between file systems, and then the
    // cache and the target each need room for the whole file.
    VL_TRY(fs::util::ensure_free_space(ctx.files(), cache, size));
    log::info(kFetcherTarget, "Start fetching blocks for file: " + std::to_string(entry.id));
    // Null both when there is no cloud object and when it is of another type; either way there is
    // no block list to ask for.
    const auto* api = dynamic_cast<const http::ApiClient*>(ctx.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    auto remote = http::client::get_block_index(*api, hash);
    if (!remote.ok()) {
        log::error(kFetcherTarget, "Failed to get remote blocks for file: " + std::to_string(entry.id),
                   {{"error", remote.error().to_core().log_text()}});
        return err(remote.error().to_core());
    }
    const files::BlockIndex& index = *remote;
    // Nothing is fetched for a list that cannot describe this content.
    VL_TRY(check_block_list(index, hash, entry.size));

    // The name is the same for each fetch of one entry id, so two at once would write into the
    // same file. BlockFetcher prevents that by keeping the id registered until fetch_file has
    // returned.
    VL_TRY_ASSIGN(auto partial_abs, db::fe::fe_impl::cache_file_path(ctx.store, entry.id, std::string("partial")));
    const stdfs::path partial = partial_abs.to_path_buf();
    // Armed before the file is created, so each early return from here on removes it.
    PartialCleanup cleanup{files, partial};
    {
        // O_TRUNC drops what an earlier run may have left. Blocks finish in no fixed order and are
        // written at their offsets, so the file gets its full length before the first one.
        auto fd = files.open(partial, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd.ok()) return err(Error::from_io(fd.error()));
        if (auto r = files.allocate(fd->get(), size); !r.ok()) return err(Error::from_io(r.error()));
        if (auto r = files.truncate(fd->get(), size); !r.ok()) return err(Error::from_io(r.error()));
        if (auto r = files.close(std::move(fd).value()); !r.ok()) return err(Error::from_io(r.error()));
    }

    // Blocks of the old version by hash. When one block of a file was edited, the others are found
    // here even at a new offset and need no download.
    std::unordered_map<std::string, files::Block> local;
    bool old_known = false;  // the file in place has a block list here, so its content is in the cloud
    if (old_hash && ctx.blocks) {
        VL_TRY_ASSIGN(auto old_index, ctx.blocks->get(*old_hash));
        if (old_index) {
            old_known = true;
            // With equal blocks in one file the last one wins, which does no harm as they hold the
            // same bytes.
            for (const auto& b : old_index->blocks) local[b.hash] = b;
        }
    }
    std::uint64_t total = 0;
    for (const auto& b : index.blocks) total += b.size;
    auto progress = TransferProgress::make(events, entry.id, total);

    std::vector<std::optional<BlockFailure>> results(index.blocks.size());
    const BlockJob job{ctx, partial, target, local, *progress};
    // Each job writes only its own slot of `results`, so no lock is needed. The slots are read
    // after the run, in block order and not in the order the jobs finished.
    run_parallel(index.blocks.size(), [&](std::size_t i) { results[i] = fetch_block(job, index.blocks[i]); });
    std::optional<Error> first_content;
    std::string failures;
    bool transport = false;
    for (const auto& r : results) {
        if (!r) continue;
        if (!failures.empty()) failures += ", ";
        failures += r->error.debug();
        if (r->content) {
            if (!first_content) first_content = r->error;
        } else {
            transport = true;
        }
    }
    // One transport failure outweighs the content failures: with block 2 not opening and block 5
    // timing out, the result is the I/O error listing both. The content error is returned only
    // when each failed block failed for its content.
    if (transport) return err(Error::from_io("Failed to fetch blocks: [" + failures + "]", "Custom { kind: Other }"));
    if (first_content) return err(*first_content);

    // The blocks were checked one at a time and in memory. This reads back what is on disk and
    // also proves that the list as a whole describes the asked content.
    auto whole = fs::util::content_hash(ctx.files(), partial);
    if (!whole.ok()) return err(Error::from_io(whole.error()));
    if (*whole != hash) return err(invalid_content("Fetched file does not match its content hash: " + *whole));

    VL_TRY(sync_file(files, partial));
    // Asked last, before anything is made at the target: its parent folder may be gone too.
    if (still_wanted) VL_TRY(still_wanted());
    if (entry.is_hidden == db::SyncMode::OnlyOnline) {
        // The cache holds only a copy of cloud content, so whatever is at the target may be
        // replaced.
        VL_TRY(fetch_move(files, partial, target, true));
    } else {
        VL_TRY(fs::util::ensure_parent_dir_locked(ctx.files(), ctx.ignores, target));
        // Held to the end of this branch, so that it spans both the moving aside of the old file
        // and the move of the new one.
        auto guard = ctx.ignores.lockdown(target.native());
        if (old_hash && !old_known) {
            // Asked again because the download may have taken long and the file seen at the start
            // may be gone by now.
            VL_TRY_ASSIGN(const bool still_there, fetch_exists(files, target));
            if (still_there) {
                // A different file whose content is not known to be in the cloud is kept.
                auto moved = fs::move_aside(files, ctx.ignores, target);
                if (!moved.ok()) return err(moved.error());
                log::warn(kFetcherTarget, "Same file exists, moved aside: " + moved->string(), {{"id", entry.id}});
            }
        }
        // Only an older version whose content the cloud holds is replaced.
        VL_TRY(fetch_move(files, partial, target, old_hash && old_known));
    }
    // The partial file has become the target. Errors after this line no longer remove anything.
    cleanup.armed = false;
    // A time that cannot be set is logged and does not fail the fetch, as the content is already
    // in place.
    if (auto c = metadata_text(entry, "creation")) {
        if (auto r = set_file_created_time(target, *c); !r.ok())
            log::error(kFetcherTarget, "Failed to set creation", {{"error", r.error().log_text()}});
    }
    if (auto m = metadata_text(entry, "modification")) {
        if (auto r = set_file_modified_time(files, target, *m); !r.ok())
            log::error(kFetcherTarget, "Failed to set modification", {{"error", r.error().log_text()}});
    }
    progress->finish();
    // Saved under the content hash, which lets a later fetch reuse these blocks and know that this
    // version may be replaced. It comes before the event, so a failed save means that no Fetched
    // event is sent.
    if (ctx.blocks) {
        files::BlockIndex keep{hash, index.blocks, std::nullopt, std::nullopt};
        VL_TRY(ctx.blocks->save(std::move(keep)));
    }
    (void)events.send(fetcher_event::Fetched{target, entry.id, old_hash, hash});
    return {};
}

// At most five fetches run at a time and further ones wait in the pool. With no minimum, idle
// threads end after about a second.
BlockFetcher::BlockFetcher(Sender<FetcherEvent> events, Context ctx)
    : events_(std::move(events)),
      ctx_(std::move(ctx)),
      pool_(task::dynamic_thread_pool::Builder()
                .name("fetcher-pool")
                .max_threads(5)
                .min_threads(0)
                .keep_alive(std::chrono::seconds(1))
                .build()) {}

namespace {
// Leaves the closed case to the holders when a job goes without an outcome.
struct FetchOutcomeSender {
    std::shared_ptr<FetchOutcome> outcome;
    // Runs when the last copy of the job goes, whether it finished or was dropped before it ran,
    // so a waiting holder is woken in either case. After a normal end the value is already set and
    // `closed` changes nothing for the holders.
    ~FetchOutcomeSender() {
        if (!outcome) return;
        {
            std::lock_guard l(outcome->mu);
            outcome->closed = true;
        }
        outcome->cv.notify_all();
    }
};
}  // namespace

Result<std::shared_ptr<FetchHandle>, Error> BlockFetcher::fetch(const db::Entry& entry) {
    // Worked out on the caller's thread, so a failure is returned directly and leaves nothing
    // registered.
    VL_TRY_ASSIGN(stdfs::path target, fetch_target(ctx_, entry));
    std::shared_ptr<SharedFetchHandle> handle;
    auto outcome = std::make_shared<FetchOutcome>();
    {
        // Looking up and inserting happen under one lock; otherwise two callers could both find
        // nothing and start two jobs for one entry. The key is the id alone, so a joined request
        // gets the outcome of the entry as the first caller passed it.
        std::lock_guard l(in_flight_->mu);
        if (auto it = in_flight_->handles.find(entry.id); it != in_flight_->handles.end())
            return std::shared_ptr<FetchHandle>(it->second);
        handle = std::make_shared<SharedFetchHandle>(outcome, target, entry.id);
        in_flight_->handles[entry.id] = handle;
    }
    // Shared, because the pool may copy the job: the closing destructor must run once, after the
    // last copy, and not with each one.
    auto sender = std::make_shared<FetchOutcomeSender>();
    sender->outcome = outcome;
    // Captures copies and shared pointers but not `this`, so the job does not depend on the
    // members of the BlockFetcher.
    pool_.execute([ctx = ctx_, events = events_, in_flight = in_flight_, entry, target, sender]() {
        Result<void, Error> r = [&]() -> Result<void, Error> {
            // Exceptions become an ordinary error here, so that the steps below still take the id
            // out of the map and publish an outcome.
            try {
                // The entry may change, go or move while its blocks come: what
                // arrives for an entry that no longer wants it is thrown away.
                // One the library does not keep has nothing to go stale against.
                auto at_start = stored_entry(ctx, entry.id);
                // Only a lookup that worked and found no entry skips the final check. If the
                // lookup failed, the check stays on and asks the store again later.
                if (at_start.ok() && !*at_start) return fetch_file(ctx, events, entry, target);
                return fetch_file(ctx, events, entry, target,
                                  [&]() { return fetch_still_wanted(ctx, entry, target); });
            } catch (const std::exception& e) {
                return err(Error::from_io(std::string("fetch failed: ") + e.what(), "Custom { kind: Other }"));
            }
        }();
        {
            // Taken out before the outcome is published, so a holder that wakes up and fetches
            // again starts a new job and does not join the finished one. It also drops the map's
            // own handle, without which the count below could not fall to 1.
            std::lock_guard l(in_flight->mu);
            in_flight->handles.erase(entry.id);
        }
        // Only the job itself still holds the outcome: every handle was dropped.
        if (sender->outcome.use_count() == 1)
            log::error(kFetcherTarget, "Failed to send fetcher result, entry: " + std::to_string(entry.id),
                       {{"error", "sending on a closed channel"}});
        if (!r.ok())
            log::error(kFetcherTarget, "Failed to fetch file: " + std::to_string(entry.id), {{"error", r.error().log_text()}});
        {
            // Set under the mutex that the waiters test the value with, so none can miss the
            // change between its test and its sleep.
            std::lock_guard l(sender->outcome->mu);
            sender->outcome->value = r.ok() ? Result<stdfs::path, Error>(target) : Result<stdfs::path, Error>(err(r.error()));
        }
        sender->outcome->cv.notify_all();
    });
    return std::shared_ptr<FetchHandle>(handle);
}

bool BlockFetcher::is_fetching(std::int64_t entry_id) const {
    // True from the moment the job is registered, so also while it waits for a thread. It turns
    // false shortly before the outcome reaches the holders.
    std::lock_guard l(in_flight_->mu);
    return in_flight_->handles.count(entry_id) != 0;
}

}  // namespace vellora::core::blocks
