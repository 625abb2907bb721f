// The library index: generations on disk, opening under faults, writes,
// commits and rebuilds, and the searches over the live generation.
#include "vellora_core/search/indexing.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/json_text.h"
#include "libs/codec/value.h"
#include "lumidex/lumidex.h"
#include "platform/file_system.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/kv.h"
#include "vellora_core/fs/remove.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/search/entry_doc.h"
#include "vellora_core/search/query_build.h"
#include "vellora_core/search/upgrade.h"
#include "vellora_core/util/time.h"

namespace vellora::core::search {

// Keeps the search index as numbered generation folders under one root: one is live, and a rebuild
// may fill a second. Writes go through with_write_state to the rebuild if there is one, else to
// the live generation; searches read the live one as of its reader's last reload. Damage, a failed
// commit or a write after close leaves a "rebuild" marker, and the "open" file tells the next
// start that the last run did not close. Locks are taken in the order rebuild_mu_, live_mu_,
// writer_mu. This struct holds one open generation.
struct IndexState {
    lumidex::Index index;
    lumidex::IndexReader reader;
    std::mutex writer_mu;
    lumidex::IndexWriter writer;
    std::int32_t generation = 1;

    IndexState(lumidex::Index i, lumidex::IndexReader r, lumidex::IndexWriter w, std::int32_t g)
        : index(std::move(i)), reader(std::move(r)), writer(std::move(w)), generation(g) {}
};

namespace {

using Files = std::shared_ptr<platform::FileSystem>;

constexpr std::string_view kIndexingTarget = "vellora_core::search::indexing";
constexpr std::uint64_t kWriterBudget = 10'000'000;
// A query has to take longer than this, not just as long, to be logged as a warning.
constexpr std::chrono::nanoseconds kSlowQuery = std::chrono::milliseconds(200);
// The facet trees that search() counts on request. Documents also hold /rating paths, which are
// not counted there; facets() takes its root from the caller.
const char* const kFacetRoots[] = {"/folder", "/tag", "/shape", "/file_type"};

// Keeps both texts of the engine's error: the short one for display and the debug form for the
// log.
Error ix_error(const lumidex::LumidexError& e) { return Error::wrap(ErrorKind::Indexing, e.to_string(), e.debug()); }

Error ix_invalid(std::string text) {
    return ix_error(lumidex::LumidexError::of(lumidex::LumidexError::Kind::InvalidArgument, std::move(text)));
}

// Accepts null, which counts as no damage, so callers can pass on an error's detail without
// testing it first.
bool ix_bad_bytes(const lumidex::common::IoError* io) {
    return io && (io->kind == lumidex::common::IoErrorKind::InvalidData ||
                  io->kind == lumidex::common::IoErrorKind::UnexpectedEof);
}

// Damage of the files themselves, which only a new generation repairs. A
// lock held elsewhere, permissions, space or descriptors are not: wiping
// would destroy a good index.
bool ix_damaged(const lumidex::LumidexError& e, bool missing_file_is_damage) {
    using K = lumidex::LumidexError::Kind;
    switch (e.kind()) {
        case K::DataCorruption:
        case K::IncompatibleIndex:
        case K::SchemaError: return true;
        case K::IoError: return ix_bad_bytes(e.io_error());
        case K::OpenReadError: {
            const auto* r = e.open_read_error();
            // An open error without its detail proves nothing about the files, so it does not lead
            // to a wipe.
            if (!r) return false;
            // The caller decides. While the index is being opened, a missing file means there is
            // no index yet; once it has opened, a file missing under the writer or reader is one
            // the index itself names.
            if (r->kind == lumidex::OpenReadError::Kind::FileDoesNotExist) return missing_file_is_damage;
            return r->kind == lumidex::OpenReadError::Kind::IncompatibleIndex || ix_bad_bytes(r->io_error.get());
        }
        default: return false;
    }
}

// What a search or commit error says about the files: damage asks for a rebuild.
bool ix_damage_seen(const lumidex::LumidexError& e) {
    // Narrower than ix_damaged: open and schema errors do not count here, so they reach the caller
    // without leaving a marker.
    return e.kind() == lumidex::LumidexError::Kind::DataCorruption ||
           (e.kind() == lumidex::LumidexError::Kind::IoError && ix_bad_bytes(e.io_error()));
}

// For log text: bytes that are not UTF-8 are replaced, and quotes and backslashes are escaped, so
// the path's end stays recognizable.
std::string ix_quoted(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : utf8::lossy(p.string())) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void ix_log_time(std::chrono::nanoseconds elapsed, const std::string& query_text) {
    if (elapsed > kSlowQuery) {
        log::warn(kIndexingTarget, "Slow lumidex query: " + query_text + ", time: " + util::time::duration_text(elapsed));
    } else {
        log::debug(kIndexingTarget, "Lumidex query time: " + util::time::duration_text(elapsed));
    }
}

void ix_remove_dir(platform::FileSystem& files, const std::filesystem::path& folder) {
    // Never follows a link out of the index root.
    (void)fs::util::remove_dir_all(files, folder);
}

Result<void, Error> ix_make_dir(platform::FileSystem& files, const std::filesystem::path& folder) {
    if (auto r = platform::create_directories(files, folder); !r.ok()) return err(Error::from_io(r.error()));
    return {};
}

// A file, or an empty folder, as remove(3) takes either.
platform::FsResult<void> ix_remove_entry(platform::FileSystem& files, const std::filesystem::path& path) {
    // Tries unlink first and falls back to rmdir on the two errors systems give for unlinking a
    // folder. A folder that still holds something is refused by rmdir, so this does not remove a
    // tree.
    auto r = files.unlink(path);
    if (!r.ok() && (r.error() == std::errc::is_a_directory || r.error() == std::errc::operation_not_permitted))
        return files.rmdir(path);
    return r;
}

// A commit mark: {"commit":<number>,"stamp":"<16 hexadecimal digits>"}. The
// stamp is drawn anew for each commit, so two marks are equal only for the
// same commit, whatever library or copy of one made it.
struct CommitMark {
    std::uint64_t commit = 0;
    std::string stamp;
};

// Gives nothing for text that is not JSON, a commit that is missing or negative, or a stamp that
// is missing or empty. The stamp's length is not checked. check_commit_mark counts an unreadable
// mark as a different commit.
std::optional<CommitMark> ix_read_mark(const std::string& text) {
    auto v = codec::parse(text);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    const codec::Value* commit = v->find("commit");
    const codec::Value* stamp = v->find("stamp");
    if (!commit || !commit->is_uint() || !stamp || !stamp->is_string() || stamp->as_string().empty())
        return std::nullopt;
    return CommitMark{commit->as_uint(), stamp->as_string()};
}

// Marks are compared by their parsed number and stamp, not as text, so key order and spacing carry
// no meaning.
std::string ix_write_mark(const CommitMark& m) {
    codec::Writer w;
    w.begin_object();
    w.key("commit");
    w.uinteger(m.commit);
    w.key("stamp");
    w.string(m.stamp);
    w.end_object();
    return w.take();
}

std::string ix_new_stamp() {
    std::random_device source;
    const std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Digits are taken from the top: i = 0 shifts by 60 and i = 15 by 0. Leading zeros are kept,
    // so the stamp has 16 digits whatever the bits are.
    for (int i = 0; i < 16; ++i) out[i] = kDigits[(bits >> (60 - 4 * i)) & 0xF];
    return out;
}

// Passed down through nested opens to bound the retries: the retry gets false, and an open with
// false returns damage met at the writer or reader as an error instead of resetting the folder
// again.
struct OpenBudget {
    bool reader_retry = true;  // one more attempt after a damaged generation at the reader
};

// Declared ahead because ix_open_index and ix_open_guarded call each other.
Result<std::unique_ptr<IndexState>, Error> ix_open_index(const Files& files, const std::filesystem::path& root,
                                                         std::int32_t g, OpenBudget budget);

// Runs the open and, if it throws, wipes the generation's folder and runs it once more. Errors
// returned as values pass straight through: ix_open_index has already sorted those into damage,
// which it repairs, and the rest, which must leave the folder alone.
Result<std::unique_ptr<IndexState>, Error> ix_open_guarded(const Files& files, const std::filesystem::path& root,
                                                           std::int32_t g, OpenBudget budget) {
    try {
        return ix_open_index(files, root, g, budget);
    } catch (const std::exception& e) {
        log::error(kIndexingTarget, "Thread panics when opening Lumidex index", {{"error", e.what()}});
    }
    // With the folder gone, the second run takes the path for a missing index, which also writes
    // the rebuild marker.
    ix_remove_dir(*files, root / std::to_string(g));
    // The second run is guarded too: a failure that repeats is an error, not an abort.
    try {
        return ix_open_index(files, root, g, OpenBudget{false});
    } catch (const std::exception& e) {
        log::error(kIndexingTarget, "Thread panics when opening Lumidex index", {{"error", e.what()}});
        return err(ix_error(lumidex::LumidexError::of(lumidex::LumidexError::Kind::InternalError, e.what())));
    }
}

// Starts the generation again empty in its own folder, with the marker.
Result<void, Error> ix_reset_folder(platform::FileSystem& files, const std::filesystem::path& root,
                                    const std::filesystem::path& folder) {
    ix_remove_dir(files, folder);
    VL_TRY(ix_make_dir(files, folder));
    // Written before the caller creates the empty index. A cut between the two leaves a folder
    // without an index, and an open that takes that folder writes the marker again.
    return indexing::mark_rebuild(root, files);
}

Result<std::unique_ptr<IndexState>, Error> ix_open_index(const Files& files, const std::filesystem::path& root,
                                                         std::int32_t g, OpenBudget budget) {
    const std::filesystem::path folder = root / std::to_string(g);
    // A new generation's folder is empty, so it gets the rebuild marker below:
    // its name is synced in the root with the marker's, one sync for both.
    bool folder_unsynced = false;
    // With the root in place a single mkdir is enough, and its sync is put off. If the root is
    // missing too, or mkdir fails, ix_make_dir makes the whole path and reports what went wrong.
    if (!files->lstat(folder).ok()) {
        if (files->lstat(root).ok() && files->mkdir(folder).ok()) {
            folder_unsynced = true;
        } else {
            VL_TRY(ix_make_dir(*files, folder));
        }
    }

    auto opened = lumidex::Index::open_in_folder(folder, files);
    std::optional<lumidex::Index> index;
    if (opened.ok()) {
        // An index that opened gets no marker, and so no sync of the root along with it; a folder
        // made just now has its name synced here instead.
        if (folder_unsynced) {
            if (auto synced = files->sync_dir(root); !synced.ok()) return err(Error::from_io(synced.error()));
        }
        index.emplace(std::move(opened).value());
    } else {
        const lumidex::LumidexError& e = opened.error();
        // No folder or no commit point means a generation that was never begun. That is kept apart
        // from damage, since there is nothing to wipe.
        const bool no_index = e.kind() == lumidex::LumidexError::Kind::OpenDirectoryError ||
                              (e.kind() == lumidex::LumidexError::Kind::OpenReadError && e.open_read_error() &&
                               e.open_read_error()->kind == lumidex::OpenReadError::Kind::FileDoesNotExist);
        if (no_index) {
            log::info(kIndexingTarget, "Failed to open dir: " + folder.string() + ", creating new index ...");
            // The marker goes before the index: a cut after creating the index alone would leave
            // an empty generation that no marker asks to fill. Writing it also syncs the root,
            // which covers the name of a folder made above.
            VL_TRY(indexing::mark_rebuild(root, *files));
        } else if (ix_damaged(e, false)) {
            log::info(kIndexingTarget, "Rebuilding index ...", {{"error", e.debug()}});
            VL_TRY(ix_reset_folder(*files, root, folder));
        } else {
            // A held lock, a permission or a full disk ends here: the error is returned and the
            // files stay as they are for a later start.
            log::error(kIndexingTarget, "Error open index: " + e.to_string() + ", dir_path: " + ix_quoted(folder));
            return err(ix_error(e));
        }
        auto created = lumidex::Index::create_in_folder(folder, build_schema(), files);
        if (!created.ok()) return err(ix_error(created.error()));
        index.emplace(std::move(created).value());
    }
    // Needed on each open, not just for a new index, and before the writer or a query uses the
    // fields.
    register_tokenizers(index->tokenizers());

    auto writer = lumidex::writer_with_num_threads(*index, 1, kWriterBudget);
    if (!writer.ok()) {
        const lumidex::LumidexError e = writer.error();
        // Here a missing file does count as damage, because the index has opened and its commit
        // point named that file.
        if (budget.reader_retry && ix_damaged(e, true)) {
            log::error(kIndexingTarget, "Error open index: " + e.to_string() + ", dir_path: " + ix_quoted(folder));
            // The index object is released before the folder it was opened on is removed.
            index.reset();
            VL_TRY(ix_reset_folder(*files, root, folder));
            return ix_open_guarded(files, root, g, OpenBudget{false});
        }
        return err(ix_error(e));
    }
    // With manual reload, searches keep the view they have until commit_state calls reload(), so a
    // commit and its visibility go together.
    auto reader = lumidex::IndexReaderBuilder(*index).reload_policy(lumidex::ReloadPolicy::Manual).try_into();
    if (!reader.ok()) {
        const lumidex::LumidexError e = reader.error();
        log::error(kIndexingTarget, "Error open index reader: " + e.to_string(), {{"error", e.debug()}});
        // A second failure, or one that is not damage, is returned and the folder is left as it
        // is.
        if (!budget.reader_retry || !ix_damaged(e, true)) return err(ix_error(e));
        // This open's writer and index go before their folder does.
        { auto released = std::move(writer).value(); }
        index.reset();
        VL_TRY(ix_reset_folder(*files, root, folder));
        return ix_open_guarded(files, root, g, OpenBudget{false});
    }
    return std::make_unique<IndexState>(std::move(*index), std::move(reader).value(), std::move(writer).value(), g);
}

// Replaces an entry's document by deleting whatever has its id and adding the new one. Gives the
// engine's number for the added document, or 0 when it was refused; the cause goes to the log and
// not to the caller. Nothing shows in searches until the next commit.
std::uint64_t ix_index_doc(IndexState& state, const EntryDoc& doc) {
    const lumidex::Schema schema = state.index.schema();
    // Built and checked before the writer lock is taken, so a large text does not hold up other
    // writes to this generation.
    lumidex::Document d = entry_document(schema, doc);
    const std::int64_t id = doc.entry->id;
    auto fail = [id](const lumidex::LumidexError& e) {
        log::error(kIndexingTarget, "Failed to index doc for entry: " + std::to_string(id),
                   {{"error", ix_error(e).log_debug()}});
        return std::uint64_t{0};
    };
    // A document the schema refuses never costs the entry its previous one.
    if (auto checked = lumidex::check_document(schema, d); !checked.ok()) return fail(checked.error());
    const lumidex::Term term = lumidex::Term::from_field_i64(std::move(schema.get_field("id")).value(), id);
    // Delete and add share one lock. Otherwise two threads indexing the same id could both delete
    // and then both add, leaving two documents, or a commit could fall in between and leave the
    // entry out of searches.
    std::lock_guard lock(state.writer_mu);
    (void)state.writer.delete_term(term);
    auto added = state.writer.add_document(std::move(d));
    if (!added.ok()) return fail(added.error());
    return *added;
}

// The file a rebuild leaves in its generation until that generation is live.
constexpr const char* kBuildingFile = "building";
// In the root while a program has the index open; a start that finds it
// follows a run that never closed the index.
constexpr const char* kOpenFile = "open";

// Gives success once both the text and the file's name are synced. An existing file is cut to
// nothing and written again, so writing a marker twice is harmless, and a link under that name is
// refused instead of followed.
Result<void, Error> ix_write_synced(platform::FileSystem& files, const std::filesystem::path& file,
                                    std::string_view text) {
    auto fd = files.open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!fd.ok()) return err(Error::from_io(fd.error()));
    auto written = platform::write_all(files, fd.value().get(), text);
    if (written.ok()) written = files.fsync(fd.value().get());
    // Closed whatever the write gave, so the descriptor is not lost; if both fail, the write's
    // error is the one reported.
    auto closed = files.close(std::move(fd).value());
    if (!written.ok()) return err(Error::from_io(written.error()));
    if (!closed.ok()) return err(Error::from_io(closed.error()));
    // A marker is read by its name: the name is synced in the folder too.
    if (auto synced = files.sync_dir(file.parent_path()); !synced.ok()) return err(Error::from_io(synced.error()));
    return {};
}

// Gives nothing for a file that is missing, cannot be read, is a link or is too large. An empty
// file gives an empty string, which is not the same answer.
std::optional<std::string> ix_read_small(platform::FileSystem& files, const std::filesystem::path& file) {
    auto fd = files.open(file, O_RDONLY | O_NOFOLLOW);
    if (!fd.ok()) return std::nullopt;
    std::string out;
    char buf[8192];
    while (true) {
        auto n = files.read(fd.value().get(), buf, sizeof buf);
        // A count of 0 is the end of the file, and a failed read drops what was read before it.
        if (!n.ok() || n.value() == 0) {
            (void)files.close(std::move(fd).value());
            if (!n.ok()) return std::nullopt;
            return out;
        }
        out.append(buf, n.value());
        // A commit point is small; anything past this is no meta file of ours.
        if (out.size() > (64u << 20)) {
            (void)files.close(std::move(fd).value());
            return std::nullopt;
        }
    }
}

// A generation a start may take: its commit point reads, every segment it
// names has its files, and no rebuild is still filling it.
bool ix_complete(platform::FileSystem& files, const std::filesystem::path& folder) {
    // Asked first, because a rebuild may already have written a commit point that reads well while
    // entries are still to come.
    if (files.lstat(folder / kBuildingFile).ok()) return false;
    const auto text = ix_read_small(files, folder / lumidex::META_FILE_NAME);
    if (!text) return false;
    auto meta = lumidex::UntrackedIndexMeta::parse(*text);
    if (!meta.ok()) return false;
    // The parsed segments are plain data; tracked through an inventory they become metas that can
    // name their files.
    lumidex::SegmentMetaInventory inventory;
    for (const lumidex::InnerSegmentMeta& inner : meta->segments) {
        const lumidex::SegmentMeta seg = inventory.track(inner);
        using C = lumidex::SegmentComponent;
        std::vector<C> needed = {C::Postings, C::Terms, C::Store, C::FastFields, C::FieldNorms};
        // The file of deleted documents exists just for segments with deletes, so it is required
        // for those alone.
        if (seg.deletes()) needed.push_back(C::Delete);
        for (C c : needed) {
            const auto st = files.lstat(folder / seg.relative_path(c));
            // Presence and type are tested, not content, which keeps a start quick; damage inside
            // a file shows when it is opened or read. A link does not count as a file here.
            if (!st.ok() || !st.value().is_regular()) return false;
        }
    }
    return true;
}

}  // namespace

namespace indexing {

// With folders 3 and 4, where 4 still holds the "building" file, the answer is 3; if neither is
// complete it is 4. A missing root, one that cannot be listed, or one without numbered folders
// gives 1. Nothing is changed on disk.
std::int32_t current_generation(const std::filesystem::path& root, platform::FileSystem& files) {
    if (!files.stat(root).ok()) return 1;
    // The newest complete generation; without one, the largest folder (opened
    // empty with the rebuild marker, or reset when damaged).
    std::int32_t largest = 1;
    std::optional<std::int32_t> complete;
    auto items = files.list_dir(root);
    if (!items.ok()) return largest;
    for (const platform::FsDirItem& item : items.value()) {
        if (!item.meta) continue;
        // A link counts as the folder it leads to.
        if (item.meta->is_symlink()) {
            auto target = files.stat(root / item.name);
            if (!target.ok() || !target.value().is_dir()) continue;
        } else if (!item.meta->is_dir()) {
            continue;
        }
        const std::string& name = item.name;
        if (!utf8::is_valid(name) || name.empty()) continue;
        std::string_view digits = name;
        // from_chars takes a minus but no plus, so a leading plus is dropped by hand.
        if (digits.front() == '+') digits.remove_prefix(1);
        std::int32_t v = 0;
        auto [p, rc] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // The whole name has to be a number that fits: "12a" stops at the letter, "+" alone leaves
        // nothing, and a number past 32 bits is out of range.
        if (digits.empty() || rc != std::errc() || p != digits.data() + digits.size()) continue;
        // With its plus dropped, "+-3" would parse as -3; it is no number and is passed over.
        if (digits.front() == '-' && name.front() == '+') continue;
        largest = std::max(largest, v);
        // The number is compared first, because ix_complete reads the commit point and looks up
        // the files of the segments; a folder below the best one found is not examined.
        if ((!complete || v > *complete) && ix_complete(files, root / name)) complete = v;
    }
    return complete.value_or(largest);
}

// Decides whether a new index may be made here, so doubt counts as no: a root that exists but
// cannot be examined or listed is not reported as empty. A link to a folder is not a folder here
// either.
bool is_absent_or_empty(const std::filesystem::path& root, platform::FileSystem& files) {
    const auto st = files.lstat(root);
    if (!st.ok()) {
        return st.error() == std::errc::no_such_file_or_directory || st.error() == std::errc::not_a_directory;
    }
    if (!st.value().is_dir()) return false;
    const auto items = files.list_dir(root);
    return items.ok() && items.value().empty();
}

// The file's presence is the signal and its text is not read. needs_rebuild() looks for the same
// name.
Result<void, Error> mark_rebuild(const std::filesystem::path& root, platform::FileSystem& files) {
    return ix_write_synced(files, root / "rebuild", "1");
}

}  // namespace indexing

// A null clock stands for the system clock. The clock is held by pointer and not owned, so one
// passed in must outlive the index.
Indexing::Indexing(std::filesystem::path root, std::unique_ptr<IndexState> live, Clock* clock,
                   std::shared_ptr<platform::FileSystem> files)
    : root_(std::move(root)),
      clock_(clock ? clock : &system_clock()),
      files_(std::move(files)),
      live_(std::move(live)) {}

// Commits what is still pending when the index was not closed. After close() there is no state
// left and the commit does nothing. The "open" file is not removed here, so without close() the
// next start runs its check.
Indexing::~Indexing() { (void)commit(); }

Result<std::shared_ptr<Indexing>, Error> Indexing::open(std::shared_ptr<platform::FileSystem> files,
                                                        const std::filesystem::path& root, Clock* clock) {
    const std::int32_t g = indexing::current_generation(root, *files);
    return open_generation(std::move(files), root, g, clock);
}

Result<std::shared_ptr<Indexing>, Error> Indexing::open_generation(std::shared_ptr<platform::FileSystem> files,
                                                                   const std::filesystem::path& root,
                                                                   std::int32_t g, Clock* clock) {
    log::info(kIndexingTarget, "Start opening indexing: " + root.string());
    // Opened before the "open" file is written: an open that fails leaves that sign as the last
    // run left it.
    VL_TRY_ASSIGN(std::unique_ptr<IndexState> state, ix_open_guarded(files, root, g, OpenBudget{}));
    // Looked up before the file is written again below; the other way round each start would seem
    // unclean.
    const bool unclean = files->lstat(root / kOpenFile).ok();
    if (unclean) log::warn(kIndexingTarget, "The index was not closed by the last run, checking it against main.db");
    VL_TRY(ix_write_synced(*files, root / kOpenFile, "1"));
    auto opened = std::shared_ptr<Indexing>(new Indexing(root, std::move(state), clock, std::move(files)));
    opened->unclean_ = unclean;
    return opened;
}

// Gives nothing once the index is closed. A generation still being rebuilt is not reported.
std::optional<std::int32_t> Indexing::live_generation() const {
    std::shared_lock lock(live_mu_);
    if (!live_) return std::nullopt;
    return live_->generation;
}

// Compares the number of live documents, as of the last reload, with the row count. Equal totals
// do not show that they are the same entries; this is the cheap test, and held_documents() gives
// the material for the full one. A closed index reports no difference.
bool Indexing::check_if_count_differs(std::uint64_t rows) {
    std::uint64_t held = 0;
    {
        std::shared_lock lock(live_mu_);
        if (!live_) return false;
        const lumidex::Searcher searcher = live_->reader.searcher();
        for (const lumidex::SegmentReader& segment : searcher.segment_readers()) held += segment.num_docs();
    }
    if (held == rows) return false;
    log::warn(kIndexingTarget, "The index holds another number of entries than main.db, checking it against main.db",
              {{"documents", std::to_string(held)}, {"rows", std::to_string(rows)}});
    // The same flag an unclean start sets, so the same check follows. While it is set, close()
    // leaves the "open" file in place.
    unclean_ = true;
    return true;
}

// Reads the payload that commit_state put into the last commit point. It is empty for an index
// whose last commit was made without a mark, and for a closed index.
std::optional<std::string> Indexing::committed_mark() const {
    std::shared_lock lock(live_mu_);
    if (!live_) return std::nullopt;
    auto metas = live_->index.load_metas();
    if (!metas.ok()) return std::nullopt;
    return metas->payload;
}

// Both the number and the stamp have to agree: two copies of a library can each reach commit 5,
// but with different stamps. A mark that is missing or unreadable on either side counts as a
// difference. Gives true when the index has to be checked.
bool Indexing::check_commit_mark(const std::string& mark, const std::optional<std::string>& kept) {
    const std::optional<CommitMark> held = ix_read_mark(mark);
    const std::optional<CommitMark> known = kept ? ix_read_mark(*kept) : std::nullopt;
    if (held && known && held->commit == known->commit && held->stamp == known->stamp) return false;
    log::warn(kIndexingTarget, "The index is of another commit than main.db knows of, checking it against main.db",
              {{"index", mark}, {"main_db", kept.value_or("none")}});
    unclean_ = true;
    return true;
}

// Turns on marking and continues the numbering after the highest mark given: with marks 7 and 9
// the next commit is 10. Unreadable marks are passed over, and without a readable one the first
// commit is 1.
void Indexing::mark_commits(std::function<Result<void, Error>(const std::string&)> keep,
                            const std::vector<std::string>& marks) {
    std::uint64_t after = 0;
    for (const std::string& m : marks) {
        if (auto read = ix_read_mark(m)) after = std::max(after, read->commit);
    }
    {
        // commit_state counts marks_made_ up while with_write_state holds this lock, so it is set
        // under the same one.
        std::lock_guard rebuild_lock(rebuild_mu_);
        marks_made_ = after;
    }
    {
        std::lock_guard lock(keep_mu_);
        keep_ = std::move(keep);
        marks_kept_ = after;
    }
    // Set last: a commit that sees the flag must find the numbering and the callback in place.
    marking_ = true;
}

// Runs outside the index's locks, so two commits may arrive here in reverse order: with 10 kept, a
// late 9 is dropped. The callback runs under keep_mu_, one call at a time, so it must not commit
// this index itself.
void Indexing::keep_mark(std::uint64_t number, const std::string& mark) {
    std::lock_guard lock(keep_mu_);
    // A later commit's mark is kept already: main.db holds the last one.
    if (number <= marks_kept_ || !keep_) return;
    if (auto r = keep_(mark); !r.ok()) {
        // The next start finds the two apart and checks the index.
        log::warn(kIndexingTarget, "Failed to note the index commit in main.db", {{"error", r.error().log_debug()}});
        return;
    }
    // Moved on after a successful write, so a failed one does not block the same or a later mark.
    marks_kept_ = number;
}

void Indexing::mark_once() {
    // The exchange lets one thread of several write the marker. It is taken back on failure, so
    // the next damage seen tries again; clear_rebuild_mark() also resets it.
    if (marked_.exchange(true)) return;
    if (auto r = indexing::mark_rebuild(root_, *files_); !r.ok()) {
        marked_ = false;
        log::error(kIndexingTarget, "Failed to write the rebuild marker", {{"error", r.error().log_debug()}});
    }
}

// Calls f with the generation that takes writes, or with null after close. rebuild_mu_ is held for
// the whole call, so writes and commits run one after another and a rebuild cannot be swapped in
// under them. The shared lock on the live one lets searches go on. f must not call what takes
// rebuild_mu_ itself, such as commit() or clear_rebuild_mark(); mark_once() does not.
template <class F>
auto Indexing::with_write_state(F&& f) {
    std::lock_guard rebuild_lock(rebuild_mu_);
    // During a rebuild, changes go to the new generation alone. Searches still read the old one,
    // so they do not show these changes until finish_rebuild() has swapped the two.
    if (rebuild_) return f(rebuild_.get());
    std::shared_lock live_lock(live_mu_);
    return f(live_.get());
}

// Gives 0 when the index is closed or the document was refused. The document is found by searches
// after the next commit.
std::uint64_t Indexing::index_entry(const EntryDoc& doc) {
    return with_write_state([&](IndexState* state) -> std::uint64_t {
        if (!state) {
            // Written after close: the next start brings it back from main.db.
            mark_once();
            return 0;
        }
        return ix_index_doc(*state, doc);
    });
}

// Takes the locks once for the whole batch. An entry that is refused is logged by ix_index_doc and
// the rest still go in.
void Indexing::index_entries(const std::vector<EntryDoc>& docs) {
    with_write_state([&](IndexState* state) {
        if (!state) {
            // An empty batch lost nothing, so it does not ask for a rebuild.
            if (!docs.empty()) mark_once();
            return;
        }
        for (const EntryDoc& d : docs) (void)ix_index_doc(*state, d);
    });
}

std::uint64_t Indexing::delete_entries(std::int64_t id) {
    return with_write_state([&](IndexState* state) -> std::uint64_t {
        if (!state) {
            // The entry's document is still in the files, so the marker has the next start build
            // an index without it.
            mark_once();
            return 0;
        }
        const lumidex::Term term =
            lumidex::Term::from_field_i64(std::move(state->index.schema().get_field("id")).value(), id);
        // The writer's lock that adds and commits also take, so a delete does not fall inside
        // another thread's replacement of the same document.
        std::lock_guard lock(state->writer_mu);
        auto r = state->writer.delete_term(term);
        return r.ok() ? *r : 0;
    });
}

// Makes the pending writes durable, then shows them to searches and removes files no longer
// needed. On success `mark` holds the new commit's number and text, for the caller to note in
// main.db; without marking, or on failure, it is empty. Called through with_write_state, whose
// lock guards marks_made_.
Result<std::uint64_t, Error> Indexing::commit_state(IndexState* state,
                                                   std::optional<std::pair<std::uint64_t, std::string>>* mark) {
    if (!state) return std::uint64_t{0};
    log::debug(kIndexingTarget, "Indexing commit");
    lumidex::LumidexResult<lumidex::Opstamp> done = [&]() -> lumidex::LumidexResult<lumidex::Opstamp> {
        std::lock_guard lock(state->writer_mu);
        // Split in two steps so that the mark can be set as the payload: it then belongs to the
        // same commit point as the documents and cannot come apart from them.
        auto prepared = state->writer.prepare_commit();
        if (!prepared.ok()) return err(std::move(prepared).error());
        if (marking_) {
            // The number is used up even when the commit then fails: after 9 a failed commit takes
            // 10 and the next one 11. Gaps are harmless, while a repeated number would be dropped
            // by keep_mark().
            const CommitMark made{++marks_made_, ix_new_stamp()};
            mark->emplace(made.commit, ix_write_mark(made));
            prepared->set_payload(mark->value().second);
        }
        return std::move(*prepared).commit();
    }();
    if (!done.ok()) {
        // main.db must not note a commit that the index does not hold.
        mark->reset();
        // What the failed segment held comes back with the rebuild.
        dropped_ = true;
        mark_once();
        return err(ix_error(done.error()));
    }
    (void)state->reader.reload();
    // The segments that merges replaced were still read by the view the
    // reload let go of, so the commit's own collection kept their files.
    (void)state->writer.segment_updater().schedule_garbage_collect().wait();
    return static_cast<std::uint64_t>(*done);
}

Result<std::uint64_t, Error> Indexing::commit() {
    std::optional<std::pair<std::uint64_t, std::string>> mark;
    auto done = with_write_state([&](IndexState* state) { return commit_state(state, &mark); });
    // Noted after the commit is durable, outside the index's locks: a kill
    // between the two leaves the index open, which the next start checks.
    if (mark) keep_mark(mark->first, mark->second);
    return done;
}

// Opens the next generation empty and returns; filling it is the caller's work, through the same
// write calls, until finish_rebuild() makes it live. Writes wait while it is being opened. A
// second call during a rebuild does nothing and reports success, and a failure leaves the live
// generation in use.
Result<void, Error> Indexing::rebuild() {
    std::lock_guard lock(rebuild_mu_);
    if (rebuild_) return {};
    // Stays 1 for a closed index, so the rebuild then goes to folder 2. With generation 3 live it
    // goes to 4; at the largest 32-bit number it starts over at 1, since adding one would
    // overflow.
    std::int32_t live = 1;
    {
        std::shared_lock live_lock(live_mu_);
        if (live_) live = live_->generation;
    }
    // The next number after the live one; whatever a cut rebuild or a stray
    // left under it is no index anyone reads.
    const std::int32_t g = live == std::numeric_limits<std::int32_t>::max() ? 1 : live + 1;
    const std::filesystem::path folder = root_ / std::to_string(g);
    log::info(kIndexingTarget, "Rebuilding index: " + std::to_string(g));
    ix_remove_dir(*files_, folder);
    VL_TRY(ix_make_dir(*files_, folder));
    // Marked before its first commit point, so a start never takes it half filled.
    VL_TRY(ix_write_synced(*files_, folder / kBuildingFile, "1"));
    VL_TRY_ASSIGN(rebuild_, ix_open_guarded(files_, root_, g, OpenBudget{}));
    // Written a second time because the open may have wiped the folder after damage or an
    // exception, and the first file with it.
    if (auto r = ix_write_synced(*files_, folder / kBuildingFile, "1"); !r.ok()) {
        // Without that file a start could take the half-filled generation, so the rebuild is given
        // up and writes go to the live one again.
        rebuild_.reset();
        return r;
    }
    // What failed commits dropped before now, the rebuild reads from main.db.
    dropped_ = false;
    return {};
}

// Swaps the filled generation in and clears out the older ones. It commits nothing: documents
// still pending stay in the writer, which is now the live one. Without a running rebuild it does
// nothing and reports success.
Result<void, Error> Indexing::finish_rebuild() {
    std::lock_guard lock(rebuild_mu_);
    if (!rebuild_) return {};
    std::unique_ptr<IndexState> taken = std::move(rebuild_);
    const std::int32_t g = taken->generation;
    std::unique_ptr<IndexState> old;
    {
        // Searches hold this lock shared for their whole run, so the swap waits for them and none
        // is left reading the old generation.
        std::unique_lock live_lock(live_mu_);
        old = std::move(live_);
        live_ = std::move(taken);
    }
    // Destroyed after the lock is released, so new searches do not wait for it, and before its
    // folder is removed below.
    old.reset();
    const std::string keep = std::to_string(g);
    // From here a start takes this generation.
    if (auto r = fs::util::remove_path(*files_, root_ / keep / kBuildingFile); !r.ok()) {
        // The next start then takes the older generation and rebuilds again.
        log::error(kIndexingTarget, "Failed to mark the rebuilt index complete", {{"error", r.error().log_debug()}});
    }
    std::vector<std::filesystem::path> doomed;
    if (auto items = files_->list_dir(root_); items.ok()) {
        for (const platform::FsDirItem& item : items.value()) {
            const std::string& name = item.name;
            // The rebuild marker stays for clear_rebuild_mark() and the "open" file for close(). A
            // name that is not valid UTF-8 is not one written here and is left alone.
            if (!utf8::is_valid(name) || name == keep || name == "rebuild" || name == kOpenFile) continue;
            doomed.push_back(root_ / name);
        }
    }
    for (const auto& p : doomed) (void)fs::util::remove_path(*files_, p);
    return {};
}

// A call of its own, apart from finish_rebuild(), so the caller can hold on to the marker until it
// is satisfied with the result.
void Indexing::clear_rebuild_mark() {
    std::lock_guard lock(rebuild_mu_);
    // A closed handle or a rebuild still running keeps the marker for the next start.
    if (rebuild_) return;
    {
        std::shared_lock live_lock(live_mu_);
        if (!live_) return;
    }
    (void)ix_remove_entry(*files_, root_ / "rebuild");
    // Without this, mark_once() would take the marker as already written, and damage seen later in
    // this run would leave none.
    marked_ = false;
}

bool Indexing::needs_rebuild() const { return files_->lstat(root_ / "rebuild").ok(); }

// Commits, then lets go of both generations. Each is moved out under its lock and destroyed after
// it. From then on searches report that the index does not exist, and writes leave the rebuild
// marker.
void Indexing::close() {
    // Pending writes are committed first, so nothing indexed is lost at shutdown.
    const bool committed = commit().ok();
    std::unique_ptr<IndexState> live, rebuilding;
    {
        // Waits for running searches, which hold the lock shared, so the state is not destroyed
        // under them.
        std::unique_lock lock(live_mu_);
        live = std::move(live_);
    }
    live.reset();
    {
        std::lock_guard lock(rebuild_mu_);
        // A rebuild cut off here still has its "building" file, so the next start passes over its
        // folder.
        rebuilding = std::move(rebuild_);
    }
    rebuilding.reset();
    // Removed just when the commit succeeded and no check against main.db is outstanding;
    // otherwise the file stays and the next start makes that check.
    if (committed && !unclean_) (void)ix_remove_entry(*files_, root_ / kOpenFile);
}

// Gives the id and digest of each live document of the last committed view, in segment order and
// not sorted by id. Writes still pending are not seen, so a caller comparing with main.db should
// commit first.
Result<std::vector<std::pair<std::int64_t, std::uint64_t>>, Error> Indexing::held_documents() {
    std::shared_lock lock(live_mu_);
    if (!live_) return err(Error::with_text(ErrorKind::IndexingNotExists, utf8::lossy(root_.string())));
    const lumidex::Searcher searcher = live_->reader.searcher();
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const lumidex::SegmentReader& segment : searcher.segment_readers()) {
        // Read from the fast columns, not the stored documents: a large library is checked in moments.
        auto ids = segment.fast_fields().typed_column("id", lumidex::columnar::ColumnType::I64);
        auto digests = segment.fast_fields().typed_column(kDigestField, lumidex::columnar::ColumnType::U64);
        if (!ids.ok() || !digests.ok()) {
            const lumidex::LumidexError& e = !ids.ok() ? ids.error() : digests.error();
            if (ix_damage_seen(e)) mark_once();
            return err(ix_error(e));
        }
        for (lumidex::DocId d : segment.doc_ids_alive()) {
            const auto id = ids->first_value(d);
            // Without an id a document cannot be matched to a row, so it is passed over.
            if (!id) continue;
            // The column hands out ids in the engine's unsigned form, which u64_to_i64 turns back.
            // A document without a digest is reported with 0.
            out.emplace_back(lumidex::columnar::u64_to_i64(*id), digests->first_value(d).value_or(0));
        }
    }
    return out;
}

std::uint64_t Indexing::document_digest(const EntryDoc& doc) const { return entry_digest(doc); }

// Runs the query once over the live generation and fills the page, the facet counts and the total
// from that one pass. The shared lock is held to the end, so a rebuild's swap or a close waits for
// the search.
Result<query::QueryResult, Error> Indexing::search(const query::Query& q) {
    std::shared_lock lock(live_mu_);
    if (!live_) return err(Error::with_text(ErrorKind::IndexingNotExists, utf8::lossy(root_.string())));
    const std::string query_text = q.debug();
    log::debug(kIndexingTarget, "search with query", {{"query", query_text}});
    // Tested before the offset is worked out, which divides by the limit.
    if (q.limit < 1) return err(ix_invalid("Limit must be strictly greater than 0."));
    if (q.page && *q.page < 1) return err(ix_invalid("Page must be strictly greater than 0."));
    const std::uint64_t page = q.page.value_or(1);
    const std::uint64_t limit = static_cast<std::uint64_t>(q.limit);

    const lumidex::Schema schema = live_->index.schema();
    const lumidex::BoxedQuery engine_query = build_query(schema, q, std::nullopt);
    const lumidex::Field id_field = std::move(schema.get_field("id")).value();

    lumidex::MultiCollector collectors;
    // Saturates rather than wraps; a page that far holds nothing anyway.
    const std::uint64_t offset = (page - 1) > UINT64_MAX / limit ? UINT64_MAX : (page - 1) * limit;
    // Page 3 with a limit of 20 gives offset 40, so the hits ranked 41 to 60.
    auto top_handle = collectors.add_collector(
        lumidex::TopDocs::with_limit(static_cast<std::size_t>(limit)).and_offset(static_cast<std::size_t>(offset)));
    std::optional<lumidex::FruitHandle<lumidex::FacetCollector>> facet_handle;
    // Facet counts and the total cover the matches of the whole query, not just this page, so they
    // are collected when asked for and otherwise left out of the result.
    if (q.facet_counts) {
        auto fc = lumidex::FacetCollector::for_field("facets");
        for (const char* r : kFacetRoots) fc.add_facet(std::move(lumidex::Facet::from_text(r)).value());
        facet_handle = collectors.add_collector(std::move(fc));
    }
    std::optional<lumidex::FruitHandle<lumidex::Count>> count_handle;
    if (q.count) count_handle = collectors.add_collector(lumidex::Count{});

    // One searcher serves both the query and the reading of its hits: a document address is valid
    // just within the view that gave it.
    const lumidex::Searcher searcher = live_->reader.searcher();
    const auto started = clock_->steady_now();
    auto found = searcher.search(*engine_query, collectors);
    const auto elapsed = clock_->steady_now() - started;
    if (!found.ok()) {
        // The search still fails, but the marker has the index built anew.
        if (ix_damage_seen(found.error())) mark_once();
        return err(ix_error(found.error()));
    }
    ix_log_time(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), query_text);

    lumidex::MultiFruit fruits = std::move(found).value();
    query::QueryResult result;
    result.page = page;
    result.limit = limit;
    if (count_handle) result.count = count_handle->extract(fruits);
    if (facet_handle) {
        const lumidex::FacetCounts counts = facet_handle->extract(fruits);
        std::map<std::string, std::uint64_t> map;
        for (const char* r : kFacetRoots) {
            for (const auto& [facet, n] : counts.get(std::move(lumidex::Facet::from_text(r)).value())) {
                map[facet.to_path_text()] = n;
            }
        }
        result.facet_counts = std::move(map);
    }
    // The ids go out in the order of the ranking. One hit that cannot be read fails the whole
    // search, so a page is not returned with a gap.
    for (const auto& [score, address] : top_handle.extract(fruits)) {
        auto doc = searcher.doc(address);
        if (!doc.ok()) {
            if (ix_damage_seen(doc.error())) mark_once();
            return err(ix_error(doc.error()));
        }
        const lumidex::Value* v = doc->get_first(id_field);
        const auto id = v ? v->as_i64() : std::nullopt;
        if (!id) {
            return err(ix_error(lumidex::LumidexError::from(
                lumidex::DataCorruption::comment_only("Stored document without an integer id"))));
        }
        result.ids.push_back(*id);
    }
    return result;
}

// Counts the facets below one root for the documents a query matches. Unlike search() and count(),
// it hands the root to build_query as well. The query's page and limit are not read here.
Result<std::map<std::string, std::uint64_t>, Error> Indexing::facets(const query::Query& q, std::string_view root) {
    std::shared_lock lock(live_mu_);
    if (!live_) return err(Error::with_text(ErrorKind::IndexingNotExists, utf8::lossy(root_.string())));
    // Refused as an ordinary error, because the value() on the parsed facet below expects a path
    // that is valid.
    if (root.empty() || root.front() != '/') return err(ix_invalid("Facet root must begin with /: " + std::string(root)));
    const lumidex::BoxedQuery engine_query = build_query(live_->index.schema(), q, root);
    const lumidex::Facet root_facet = std::move(lumidex::Facet::from_text(root)).value();
    auto collector = lumidex::FacetCollector::for_field("facets");
    collector.add_facet(root_facet);
    const lumidex::Searcher searcher = live_->reader.searcher();
    const auto started = clock_->steady_now();
    auto found = searcher.search(*engine_query, collector);
    const auto elapsed = clock_->steady_now() - started;
    if (!found.ok()) {
        if (ix_damage_seen(found.error())) mark_once();
        return err(ix_error(found.error()));
    }
    ix_log_time(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), engine_query->debug());
    std::map<std::string, std::uint64_t> out;
    for (const auto& [facet, n] : found->get(root_facet)) out[facet.to_path_text()] = n;
    return out;
}

// Counts the matches without ranking them or reading documents. The page and limit are not looked
// at here, so a query that search() refuses for its limit can still be counted.
Result<std::uint64_t, Error> Indexing::count(const query::Query& q) {
    std::shared_lock lock(live_mu_);
    if (!live_) return err(Error::with_text(ErrorKind::IndexingNotExists, utf8::lossy(root_.string())));
    const lumidex::BoxedQuery engine_query = build_query(live_->index.schema(), q, std::nullopt);
    const lumidex::Searcher searcher = live_->reader.searcher();
    auto n = searcher.search(*engine_query, lumidex::Count{});
    if (!n.ok()) {
        if (ix_damage_seen(n.error())) mark_once();
        return err(ix_error(n.error()));
    }
    return static_cast<std::uint64_t>(*n);
}

namespace {

// main.db's copy of the mark of the index's last commit.
constexpr std::string_view kIndexCommitKey = "index_commit";

// Rides with main.db's next commit: a kill before it leaves the index open.
void mark_commits_into(Indexing& indexing, db::Database database, const std::vector<std::string>& marks) {
    // The callback has its own copy of the database object, since commits may call it long after
    // this function has returned.
    indexing.mark_commits(
        [database](const std::string& mark) mutable {
            return db::kv::set_json_state(database, std::string(kIndexCommitKey), mark);
        },
        marks);
}

Result<std::shared_ptr<SearchIndex>, Error> open_search_index(const std::filesystem::path& index_dir,
                                                              db::Database& database,
                                                              std::shared_ptr<platform::FileSystem> files) {
    // A library without an index yet (a new one) has it made at once where
    // the version check would leave it: the second generation, empty,
    // marked for the rebuild from main.db, at the current version.
    VL_TRY_ASSIGN(std::optional<std::uint32_t> stored, db::kv::get_u32(database, "index_version"));
    // Both conditions are needed: a current version over an empty folder goes the ordinary way,
    // and an older version with files in the folder is left to the upgrade below.
    if (upgrade::is_older(stored) && indexing::is_absent_or_empty(index_dir, *files)) {
        VL_TRY_ASSIGN(std::shared_ptr<Indexing> fresh,
                      Indexing::open_generation(files, index_dir, 2, &system_clock()));
        // Noted after the index is open, so main.db does not claim the current version for an
        // index that could not be made.
        VL_TRY(db::kv::set_json_value(database, "index_version", std::to_string(upgrade::kIndexVersion)));
        // A fresh index has no marks to continue from, so its first commit is number 1.
        mark_commits_into(*fresh, database, {});
        return std::shared_ptr<SearchIndex>(std::move(fresh));
    }
    VL_TRY_ASSIGN(std::shared_ptr<Indexing> indexing, Indexing::open(files, index_dir, &system_clock()));
    VL_TRY(upgrade::upgrade_index(*indexing, database));
    // The index's last commit is the one main.db noted last, unless the index
    // was restored or copied in beside it; and once in step it holds one
    // document a row, the only check of an index whose commit has no mark
    // (an older program's). An index that waits for its rebuild is filled
    // anew anyway. Pending index tasks only make the check redo their work.
    const std::optional<std::string> mark = indexing->committed_mark();
    auto kept = db::kv::get_text(database, std::string(kIndexCommitKey));
    // The tests run from cheap to dear and stop at the first reason to check. A waiting rebuild or
    // an unclean start needs no further proof, then the marks are compared, and rows are counted
    // when the marks agree or the index has none.
    if (!indexing->needs_rebuild() && !indexing->unclean_start() &&
        !(mark && indexing->check_commit_mark(*mark, kept.ok() ? *kept : std::nullopt))) {
        if (auto rows = db::fe::count_all_entries(database); rows.ok()) {
            (void)indexing->check_if_count_differs(static_cast<std::uint64_t>(std::max<std::int64_t>(*rows, 0)));
        }
    }
    // The numbering continues from the higher of the two. An index put back from an older copy may
    // be at 4 while main.db knows of 7: the next commit is then 8 and not a number already used.
    std::vector<std::string> marks;
    if (mark) marks.push_back(*mark);
    if (kept.ok() && *kept) marks.push_back(**kept);
    mark_commits_into(*indexing, database, marks);
    return std::shared_ptr<SearchIndex>(std::move(indexing));
}

}  // namespace

// Registers how the library gets its index: one function for a library that is being opened, and
// one for a new library that works in two halves, before and after main.db is there.
void install(library::Providers& providers) {
    providers.open_search_index = open_search_index;
    // A new main.db holds no index version, so the index is the one the open
    // above makes for it; it is made while main.db is, and noted in it after.
    providers.make_new_search_index = [](const std::filesystem::path& index_dir,
                                         std::shared_ptr<platform::FileSystem> files)
        -> Result<library::Providers::FinishSearchIndex, Error> {
        // An index folder that already holds something needs the version and the marks in main.db
        // to be judged, so the whole work is put off to the second half.
        if (!indexing::is_absent_or_empty(index_dir, *files)) {
            return library::Providers::FinishSearchIndex(
                [index_dir, files](db::Database& database) { return open_search_index(index_dir, database, files); });
        }
        VL_TRY_ASSIGN(std::shared_ptr<Indexing> fresh, Indexing::open_generation(files, index_dir, 2, &system_clock()));
        // The second half shares ownership of the index, so it stays open while main.db is being
        // made and is let go if that half is dropped without being run.
        return library::Providers::FinishSearchIndex(
            [fresh](db::Database& database) -> Result<std::shared_ptr<SearchIndex>, Error> {
                VL_TRY_ASSIGN(std::optional<std::uint32_t> stored, db::kv::get_u32(database, "index_version"));
                // A version that is already current is left as it is.
                if (upgrade::is_older(stored)) {
                    VL_TRY(db::kv::set_json_value(database, "index_version", std::to_string(upgrade::kIndexVersion)));
                }
                mark_commits_into(*fresh, database, {});
                return std::shared_ptr<SearchIndex>(fresh);
            });
    };
}

}  // namespace vellora::core::search
