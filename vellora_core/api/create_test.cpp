// Folder creation, entry creation from every kind of source and the content
// updates, against a real library folder and main.db, with real media files
// made by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "platform/file_system.h"
#include "libs/codec/codec.h"
#include "vellora_core/api/collect.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/create_folder.h"
#include "vellora_core/api/move.h"
#include "vellora_core/api/rename.h"
#include "vellora_core/api/ops_fixture.h"
#include "vellora_core/api/test_support.h"
#include "vellora_core/api/update_content.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/fs/entry_file.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/util/name_order.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {
namespace {

namespace stdfs = std::filesystem;
using db::EntryFlags;
using db::EntryKind;
using db::SyncMode;
using testing::OpsTest;
using testing::read_file;
using testing::TempDir;
using create_entry::Bytes;

std::string md(const Entry& e, std::string_view key) {
    return db::fe::metadata::get_json(e.metadata, key).value_or("<none>");
}

// Joins the event names with single spaces in the order they were committed, so one string
// comparison checks which events came, how many and in what order. No events give an empty string.
std::string kind_text(const std::vector<db::Event>& events) {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " ") + std::string(db::kind_name(e));
    return out;
}

std::string t3339(db::DateTime t) { return util::time::to_rfc3339_millis(t); }

// Adds the quotes but escapes nothing, so it gives valid JSON for text without quotes, backslashes
// or control characters. An absent value becomes the bare word null, which differs from an empty
// string in quotes.
std::string opt_text(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

// The create_entry record of a stored entry without tags or rating, field by field.
std::string create_entry_json(const Entry& e) {
    // Empty metadata must appear as null in the record, not as an empty object, hence the test
    // before the conversion.
    std::string metadata = e.metadata.is_empty() ? "null" : db::fe::metadata::to_json(e.metadata);
    // Ids, parent, size and ranking are written as quoted strings, while revision and kind are
    // bare numbers. Description, tags, rating and source path are fixed to null, so an entry that
    // carries one of them would not match its record here. The name goes in unescaped.
    return R"({"type":"create_entry","data":{"entry":{"id":")" + std::to_string(e.id) + R"(","revision":)" +
           std::to_string(e.revision) + R"(,"parent_id":")" + std::to_string(e.parent_id) + R"(","name":")" + e.name +
           R"(","kind":)" + std::to_string(static_cast<int>(e.kind)) + R"(,"description":null,"link":)" + opt_text(e.link) +
           R"(,"tag_ids":null,"rating":null,"size":")" + std::to_string(e.size) + R"(","content_type":")" +
           e.content_type + R"(","content_hash":)" + opt_text(e.content_hash) + R"(,"metadata":)" + metadata +
           R"(,"ranking":")" + std::to_string(e.ranking) + R"(","created_at":")" + t3339(e.created_at) +
           R"(","updated_at":")" + t3339(e.updated_at) + R"(","source_path":null}}})";
}

// Stands in for the HTTP client where the download itself is not under test.
struct FakeDownloader : create_entry::HttpDownloader {
    // What the next download writes to its destination. A test sets it before it creates an entry
    // from a URL, and it stays in force until it is set again.
    std::string body;
    std::vector<std::pair<std::string, std::optional<std::string>>> calls;
    Result<void, Error> download_file(const std::string& url, const std::optional<std::string>& referer,
                                      const stdfs::path& dest) override {
        // The URL is recorded together with the referer that the creation chose, so a test can
        // check the referer rule without any network. Every call succeeds, whatever the URL.
        calls.emplace_back(url, referer);
        std::ofstream(dest, std::ios::binary) << body;
        return {};
    }
};

struct FakeThumbnailer : create_entry::ImageThumbnailer {
    Result<media::EncodedThumbnail, Error> thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view mime,
                                                                std::uint32_t max_size) override {
        // These two expectations pin down the call itself: supplied thumbnail bytes arrive with a
        // neutral type, not one derived from the entry's name, and with a size limit of 480.
        EXPECT_EQ(mime, "application/octet-stream");
        EXPECT_EQ(max_size, 480u);
        // Fewer than four bytes, or a first byte other than 0x89, count as no image. The length is
        // tested first, so empty input never reaches the index. A PNG signature passes, while the
        // two bytes "no" and an empty buffer give the Media error.
        if (bytes.size() < 4 || bytes[0] != 0x89) return err(Error::wrap(ErrorKind::Media, "not an image", "\"not an image\""));
        // The result is the same for any accepted input. Its size of 48 by 24 is what the test
        // later looks for in the thumbnail store, which shows that the store got the maker's
        // output and not the supplied bytes.
        return media::EncodedThumbnail{"image/webp", Bytes{'W', 'E', 'B', 'P'}, 48, 24};
    }
    Result<db::ThumbRecord, Error> thumbnail_from_file(const FileSide&, const std::string&, const stdfs::path&,
                                                       std::string_view) override {
        return err(Error::with_text(ErrorKind::MakeThumbnail, "not used by entry creation"));
    }
};

// A thumbnail store in memory that records what put_thumb was given. Lookups find nothing and
// deletions report zero, so an entry creation meets a store without earlier thumbnails.
struct FakeThumbs : ThumbnailStore {
    std::vector<std::string> keys;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
    Result<db::ThumbRecord, Error> put_thumb(const std::string& key, const std::string& type, std::int32_t w,
                                             std::int32_t h, const std::vector<std::uint8_t>& data) override {
        // The prefix is added here, so the caller passes the bare key. For an entry with hash H
        // the recorded key is thumb/H.
        keys.push_back("thumb/" + key);
        sizes.emplace_back(w, h);
        return db::ThumbRecord{"thumb/" + key, type, w, h, static_cast<std::int32_t>(data.size()), "", data, {}, {}};
    }
    Result<db::ThumbRecord, Error> put_icon(const std::string&, const std::string&, std::int32_t, std::int32_t,
                                            const std::vector<std::uint8_t>&) override {
        return err(Error::make(ErrorKind::AccessDenied));
    }
    Result<std::optional<db::ThumbRecord>, Error> get_thumb(const std::string&) override { return std::nullopt; }
    Result<std::optional<db::ThumbRecord>, Error> get_icon(const std::string&) override { return std::nullopt; }
    Result<std::optional<db::ThumbRecord>, Error> get_avatar(const std::string&) override { return std::nullopt; }
    Result<int, Error> delete_thumb(const std::string&) override { return 0; }
    Result<int, Error> delete_icon(const std::string&) override { return 0; }
};

struct FakeScheduler : TaskScheduler {
    bool stopped = false;
    std::vector<JobRun> runs;
    Result<void, Error> schedule(JobRun run) override {
        // A stopped scheduler refuses before the run is recorded, so runs holds just the jobs that
        // were accepted.
        if (stopped) return err(Error::make(ErrorKind::ChannelSend));
        runs.push_back(std::move(run));
        return {};
    }
};

// The fixture for creation tests: a library from OpsTest plus the services an entry creation needs
// for its sources. The helpers wrap the calls under test with defaults, mostly the root as parent
// and Abort on a clash, so a test spells out what differs.
class CreateTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        downloader_ = std::make_shared<FakeDownloader>();
        ctx().sources = std::make_shared<const create_entry::SourceServices>(create_entry::SourceServices{
            downloader_, {{"pics.example", "https://example.org/"}}, temp_.root(), {}});
    }
    stdfs::path root() const { return dir_ / "root"; }
    stdfs::path cache_dir() const { return dir_ / "cache"; }
    // A failure is recorded but does not stop the test, and the caller then gets an empty Entry.
    // Tests that expect a refusal call create_folder directly instead.
    Entry folder(const std::string& name, std::int64_t parent = db::ROOT_ID) {
        auto r = create_folder(ctx(), parent, name);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return r.ok() ? *r : Entry{};
    }
    // The parent is given twice, to the request and to its source, and both must name the same
    // folder. By default the source is copied and a name clash is refused.
    ApiResult<Entry> from_source(std::string url, std::string name, std::int64_t parent = db::ROOT_ID,
                                 NameConflictAction action = NameConflictAction::Abort, bool is_move = false) {
        CreateEntryArgs a;
        a.parent = ParentId{parent};
        a.source = EntrySource::make(parent, std::move(url));
        a.source.is_move = is_move;
        a.name = std::move(name);
        a.conflict_action = action;
        return create_entry::create_from_source(ctx(), std::move(a));
    }
    // Takes no clash action: an upload whose name is taken gets a numbered name instead of an
    // error. Without a thumbnail argument none is supplied, which is not the same as supplying an
    // empty one.
    ApiResult<Entry> upload(std::string name, std::string bytes, std::int64_t parent = db::ROOT_ID,
                            std::optional<std::string> url = std::nullopt, std::optional<Bytes> thumb = std::nullopt) {
        return create_entry::create_from_data(ctx(), parent, std::move(name), std::move(url), std::nullopt, std::nullopt,
                                              Bytes(bytes.begin(), bytes.end()), std::move(thumb));
    }
    // Commits first and then counts over the database's own connection, so writes still waiting in
    // a batch are part of the number. A failed query gives 0, which a comparison with an earlier
    // count would show unless that was 0 too.
    std::size_t entry_count() {
        EXPECT_TRUE(db_->commit().ok());
        auto r = db_->with_connection<std::int64_t>([](db::sqlite::Connection& c) -> Result<std::int64_t, Error> {
            auto st = c.prepare("SELECT COUNT(*) FROM entries");
            if (!st.ok() || !st.value().step().ok()) return err(Error::with_text(ErrorKind::Sql, "count"));
            return st.value().get_int64(0);
        });
        return r.ok() ? static_cast<std::size_t>(*r) : 0;
    }
    // From here on, SQLite aborts any insert into entries, for the rest of the test, as nothing
    // drops the trigger. Folders or files a test needs beforehand must therefore be created before
    // this call. It drives the paths that have to undo work already done on disk.
    void fail_entry_inserts() {
        ASSERT_TRUE(exec_raw("CREATE TRIGGER fail_insert BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'injected'); END").ok());
    }

    TempDir temp_, src_;
    std::shared_ptr<FakeDownloader> downloader_;
};

// ---- create folder

TEST_F(CreateTest, FolderOnDiskInTheStoreTheCacheAndTheCloudLog) {
    auto rows_before = remote_rows().size();
    // Throws away the events published so far, so that the comparison below sees those of this one
    // creation.
    published_->take();
    auto sink = std::make_shared<log::CaptureSink>();
    log::add_sink(sink);
    Entry f = folder("Photos");
    // The order matters: the entry and folder rows come first, then one cloud record for the entry
    // and one for its ranking, and last the update that sets the REMOTE bit.
    EXPECT_EQ(kind_text(committed()), "EntryCreated FolderCreated RemoteEventAdded RemoteEventAdded EntryUpdated");
    EXPECT_TRUE(sink->contains("API FS create folder"));
    bool logged = false;
    for (const auto& r : sink->records())
        logged = logged || (r.message == "API create folder entry" && r.target == "vellora_core::api::create_folder");
    EXPECT_TRUE(logged);
    const stdfs::path dir = root() / "Photos";
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(f.kind, EntryKind::Folder);
    EXPECT_EQ(f.content_type, "application/folder");
    EXPECT_EQ(f.inode, static_cast<std::int64_t>(st.st_ino));
    EXPECT_EQ(f.mtime, *util::time::file_mtime_millis(dir));
    EXPECT_FALSE(is_remote(f));  // the bit is set after the row was returned
    ASSERT_TRUE(read(f.id));
    EXPECT_TRUE(is_remote(*read(f.id)));
    auto cached = store_->cache->get(f.id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->entry.name, "Photos");

    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), rows_before + 2);
    EXPECT_EQ(rows[rows_before].revision, f.revision);
    // The record is compared with the entry as it was returned, before the REMOTE bit was set.
    // That works because status is not part of the record.
    EXPECT_EQ(rows[rows_before].data, create_entry_json(f));
    EXPECT_EQ(rows[rows_before + 1].data, R"({"type":"update_folder_ranking","data":{"id":")" + std::to_string(f.id) +
                                              R"(","ranking":")" + std::to_string(cached->folder.ranking) + R"("}})");
    EXPECT_EQ(rows[rows_before + 1].revision, cached->folder.revision);

    // Without a position the new folder goes 1000000000 below the lowest ranking.
    Entry g = folder("Later");
    // If Photos has ranking r, Later gets r - 1000000000. The gap leaves room to place other
    // folders between the two without renumbering them.
    EXPECT_EQ(store_->cache->get(g.id)->folder.ranking, cached->folder.ranking - 1000000000);

    // The same name again is refused and changes nothing.
    auto again = create_folder(ctx(), db::ROOT_ID, "Photos");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::FolderAlreadyExists);
    EXPECT_EQ(again.error().text(), dir.string());
    auto unknown = create_folder(ctx(), 99999, "x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "Folder not exists: 'ID: 99999'");
    // Photos and Later brought two records each, which makes four. The refused duplicate and the
    // unknown parent added none.
    EXPECT_EQ(remote_rows().size(), rows_before + 4);
}

// Characters that cannot stand in a name become their full-width forms, while names that no
// replacement can mend are refused without a trace on disk or in the tables.
TEST_F(CreateTest, FolderNamesAreSanitisedOrRefused) {
    struct Case {
        // The slash case is the telling one: x/y must give a single directory with a full-width
        // slash in its name, not a directory y inside x.
        const char* in;
        const char* out;
    } sanitised[] = {{"a:b", "a\uFF1Ab"}, {"x/y", "x\uFF0Fy"}, {"why?", "why\uFF1F"}, {"p|q", "p\uFF5Cq"}};
    for (const auto& c : sanitised) {
        auto r = create_folder(ctx(), db::ROOT_ID, c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->name, c.out);
        EXPECT_TRUE(stdfs::is_directory(root() / c.out)) << c.in;
    }
    const std::size_t entries = entry_count();
    const std::size_t rows = remote_rows().size();
    // The list covers the empty name, the two dot names, a blank at either end and a byte that is
    // not valid UTF-8. None of them is trimmed or repaired, unlike the characters above.
    for (const char* bad : {"", ".", "..", " lead", "trail ", "a\xff"}) {
        auto r = create_folder(ctx(), db::ROOT_ID, bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::Path) << bad;
    }
    EXPECT_FALSE(stdfs::exists(dir_ / "lead"));
    EXPECT_EQ(entry_count(), entries);
    EXPECT_EQ(remote_rows().size(), rows);
    // Four sanitised folders were made and six names refused, so exactly four items may stand in
    // the root.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root()), stdfs::directory_iterator()), 4);
}

// The library's own folders cannot be taken over by a name at the root, by
// any of the operations that name an entry; below the root the names are free.
TEST_F(CreateTest, NamesOfTheLibrarysOwnFoldersAreRefusedAtTheRoot) {
    const Entry sub = folder("sub");
    const Entry file = *upload("a.png", "png bytes");
    const Entry nested = *upload("b.png", "png bytes", sub.id);
    const std::size_t entries = entry_count();
    struct Case {
        const char* op;
        const char* name;
    } cases[] = {
        {"create_folder", ".vellora"}, {"create_folder", ".vellora.cache"}, {"create_folder", ".Vellora"},
        {"upload", ".vellora"},        {"upload", ".vellora.cache"},        {"rename", ".vellora"},
        {"rename", ".vellora.cache"},  {"move", ".vellora"},               {"move", ".vellora.cache"},
    };
    for (const auto& c : cases) {
        const std::string op = c.op;
        // Starts as an error that no case expects. A branch that failed to assign a result would
        // thus be caught by the check for ErrorKind::Path below.
        ApiResult<Entry> made = err(Error::make(ErrorKind::AccessDenied));
        if (op == "create_folder") {
            made = create_folder(ctx(), db::ROOT_ID, c.name);
        } else if (op == "upload") {
            made = upload(c.name, "bytes");
        } else if (op == "rename") {
            auto r = update_entry_name(ctx(), false, file.id, c.name);
            // Renames and moves return an optional entry, so the result is brought to the type of
            // the other operations. Success without an entry still counts as success here, and the
            // ASSERT_FALSE below would report it.
            made = r.ok() ? ApiResult<Entry>(r->value_or(Entry{})) : ApiResult<Entry>(err(r.error()));
        } else {
            // An entry of that name below the root is fine; moving it up is not.
            auto renamed = update_entry_name(ctx(), false, nested.id, c.name);
            // This rename works on the same nested entry in both move cases, and since the move
            // that follows is refused, the entry keeps the new name below sub. That is why the end
            // of the test checks its parent and not its name.
            ASSERT_TRUE(renamed.ok()) << c.name << ": " << renamed.error().message();
            auto r = move_entry(ctx(), false, nested.id, db::ROOT_ID, std::nullopt, NameConflictAction::Abort);
            made = r.ok() ? ApiResult<Entry>(r->value_or(Entry{})) : ApiResult<Entry>(err(r.error()));
        }
        ASSERT_FALSE(made.ok()) << op << " " << c.name;
        EXPECT_EQ(made.error().kind(), ErrorKind::Path) << op << " " << c.name << ": " << made.error().message();
    }
    EXPECT_EQ(entry_count(), entries);
    EXPECT_EQ(read(file.id)->name, "a.png");
    EXPECT_EQ(read(nested.id)->parent_id, sub.id);
    EXPECT_TRUE(stdfs::is_regular_file(root() / "a.png"));
    // The name is free because the last move case left the nested entry called .vellora.cache.
    // With the two move cases in the other order it would still be called .vellora and this
    // creation would clash.
    EXPECT_TRUE(folder(".vellora", sub.id).id > 0) << "free below the root";
}

// The name lookup and the creation alternate, so each lookup sees the folders made before it:
// first the plain name, then the suffix -(1), then -(2).
TEST_F(CreateTest, UntitledFoldersTakeTheNextFreeName) {
    for (const char* expected : {"未命名文件夹", "未命名文件夹-(1)", "未命名文件夹-(2)"}) {
        auto name = db::fe::fe_impl::get_available_name(*db_, db::ROOT_ID, "未命名文件夹");
        ASSERT_TRUE(name.ok());
        EXPECT_EQ(folder(*name).name, expected);
    }
}

// A new folder takes its sync mode from its parent. Below a cloud-only parent it has no directory,
// inode or mtime; below a local-only parent it has a directory but no cloud records and no REMOTE
// bit.
TEST_F(CreateTest, FolderUnderCloudOnlyAndLocalOnlyParents) {
    Entry online = folder("online");
    // The mode is set in the folder cache alone, so the creation below has to read the parent's
    // mode from there.
    store_->cache->set_subtree_only_online(online.id);
    Entry sub = folder("sub", online.id);
    EXPECT_EQ(sub.is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(sub.inode);
    EXPECT_FALSE(sub.mtime);
    EXPECT_FALSE(stdfs::exists(root() / "online" / "sub"));

    Entry local = folder("local");
    store_->cache->set_subtree_only_local(local.id);
    // Counted after the folder "local" was made, because that folder was still an ordinary one at
    // that moment and did get its own records.
    const std::size_t rows = remote_rows().size();
    Entry inner = folder("inner", local.id);
    EXPECT_EQ(inner.is_hidden, SyncMode::OnlyLocal);
    EXPECT_TRUE(stdfs::is_directory(root() / "local" / "inner"));
    // Local-only stays out of the cloud.
    EXPECT_EQ(remote_rows().size(), rows);
    EXPECT_FALSE(is_remote(*read(inner.id)));
}

// The position decides the ranking: with b one step below a, a folder placed next to a with the
// flag true must land strictly between the two.
TEST_F(CreateTest, FolderNextToASibling) {
    Entry a = folder("a");
    Entry b = folder("b");  // below a
    auto c = create_folder(ctx(), db::ROOT_ID, "c", FolderPosition{a.id, true});
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto rank = [&](const Entry& e) { return store_->cache->get(e.id)->folder.ranking; };
    EXPECT_LT(rank(b), rank(*c));
    EXPECT_LT(rank(*c), rank(a));
    // The sibling with id 99999 does not exist, and this comes to light only after the directory
    // was made. The creation therefore has to undo a step on disk and not just return an error.
    auto bad = create_folder(ctx(), db::ROOT_ID, "d", FolderPosition{99999, true});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_user_message(), "指定的排序位置不存在");
    EXPECT_FALSE(stdfs::exists(root() / "d"));  // the failed creation takes its directory back
}

TEST_F(CreateTest, FolderMeetsWhatIsOnDisk) {
    // A directory the library does not know yet is taken over as it is.
    stdfs::create_directory(root() / "known-later");
    std::ofstream(root() / "known-later" / "keep.txt") << "k";
    Entry f = folder("known-later");
    // The same inode as the directory on disk shows that it was adopted in place and not removed
    // and made anew, which would also have lost the file inside.
    EXPECT_EQ(f.inode, static_cast<std::int64_t>(*fs::util::file_inode(*platform::linux_file_system(), root() / "known-later")));
    EXPECT_EQ(read_file(root() / "known-later" / "keep.txt"), "k");
    // A file of that name is somebody's: refused, left alone.
    std::ofstream(root() / "plain") << "mine";
    auto r = create_folder(ctx(), db::ROOT_ID, "plain");
    ASSERT_FALSE(r.ok());
    // The kind tells the two clashes apart: a folder the library already has gives
    // FolderAlreadyExists, a plain file in the way gives EntryAlreadyExists.
    EXPECT_EQ(r.error().kind(), ErrorKind::EntryAlreadyExists);
    EXPECT_EQ(read_file(root() / "plain"), "mine");
}

// The directory is made before the rows are written, so a failed insert must remove it again and
// leave no node in the folder cache. A leftover node would make the name look taken.
TEST_F(CreateTest, FolderRowFailureTakesTheDirectoryBack) {
    fail_entry_inserts();
    const std::size_t entries = entry_count();
    auto r = create_folder(ctx(), db::ROOT_ID, "doomed");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(stdfs::exists(root() / "doomed"));
    EXPECT_FALSE(store_->cache->get_child_by_name(db::ROOT_ID, "doomed"));
    EXPECT_EQ(entry_count(), entries);
}

// ---- create entries

// Real files of each kind the library meets, made here.
class MediaFilesTest : public CreateTest {
protected:
    // Runs the command through the shell with the output path in single quotes, so the path must
    // not contain one. An existing output file is overwritten. The assertion ends just this
    // helper, and the calling test goes on after the recorded failure.
    static void ffmpeg(const std::string& args, const stdfs::path& out) {
        std::string cmd = "ffmpeg -loglevel error -y " + args + " '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg CLI (scripts/install-deps) is needed";
    }
    // High byte first, the byte order used by the block built below: 34 becomes the bytes 00 22.
    static std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
    // The JPEG with an EXIF block whose IFD0 holds Orientation, right after SOI.
    static void add_orientation(const stdfs::path& jpg, unsigned orientation) {
        // The whole file is read before it is rewritten, since opening it with trunc empties it.
        std::string body = read_file(jpg);
        // The pieces that contain zero bytes are built with explicit lengths, because a string
        // made from a plain literal would end at the first zero. The block comes to 26 bytes and
        // the orientation is its one variable part.
        std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + be16(1) + be16(0x0112) + be16(3) +
                           std::string("\0\0\0\x01", 4) + be16(orientation) + be16(0) + std::string(4, '\0');
        std::string app1 = std::string("Exif\0\0", 6) + tiff;
        // The insertion point 2 is right behind the two-byte start marker. The length field counts
        // itself but not the marker before it: 6 bytes of Exif header and 26 of data make 32, so
        // 34 is written. A wrong length would make a reader look for the next segment in the wrong
        // place.
        body.insert(2, "\xFF\xE1" + be16(unsigned(app1.size() + 2)) + app1);
        std::ofstream(jpg, std::ios::binary | std::ios::trunc) << body;
    }
    // Builds a tiny GIF whose sizes are stored low byte first, once for the screen and once for
    // the frame, and both must agree. A width of 5 becomes 05 00. It takes sizes up to 65535, as
    // two bytes are written for each.
    static std::string gif(unsigned w, unsigned h) {
        std::string g = "GIF89a";
        g += char(w & 0xFF); g += char(w >> 8); g += char(h & 0xFF); g += char(h >> 8);
        g += std::string("\x80\0\0", 3) + std::string("\0\0\0\xFF\xFF\xFF", 6);
        g += std::string("\x2C\0\0\0\0", 5) + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) + '\0';
        g += std::string("\x02\x02\x44\x01\0;", 6);
        return g;
    }
    // A header without any image data, 38 bytes in all, with the height before the width. It lets
    // the test claim 4000 by 3000 pixels without a large file, and it passes only if the size is
    // read from the header.
    static std::string psd(std::uint32_t w, std::uint32_t h) {
        auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        return "8BPS" + std::string("\0\x01", 2) + std::string(6, '\0') + std::string("\0\x03", 2) + be32(h) + be32(w) +
               std::string("\0\x08\0\x03", 4) + std::string(12, '\0');
    }
};

// One file per kind goes through a plain copy into the library, and the stored facts are compared
// with what the test computes itself from the placed file.
TEST_F(MediaFilesTest, EntriesFromRealFilesCarryTheirFacts) {
    ffmpeg("-f lavfi -i color=c=red:size=40x30 -frames:v 1", src_ / "red.png");
    ffmpeg("-f lavfi -i color=c=blue:size=40x30 -frames:v 1", src_ / "turned.jpg");
    // Orientation 6 means a quarter turn. The picture is stored as 40 by 30, so the entry must say
    // 30 by 40, the size at which it is shown.
    add_orientation(src_ / "turned.jpg", 6);
    ffmpeg("-f lavfi -i color=c=green:size=22x14 -frames:v 1", src_ / "leaf.webp");
    ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4", src_ / "clip.mp4");
    src_.write("anim.gif", gif(5, 3));
    src_.write("draw.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='32'/>");
    src_.write("layers.psd", psd(4000, 3000));
    src_.write("notes.txt", "plain words\n");

    struct Case {
        const char* name;
        const char* type;
        const char* width;
        const char* height;
        const char* orientation;
    } cases[] = {
        {"red.png", "image/png", "40", "30", "<none>"},
        {"turned.jpg", "image/jpeg", "30", "40", "6"},  // turned a quarter: width and height swap
        {"leaf.webp", "image/webp", "22", "14", "<none>"},
        {"anim.gif", "image/gif", "5", "3", "<none>"},
        {"draw.svg", "image/svg+xml", "64", "32", "<none>"},
        {"layers.psd", "image/vnd.adobe.photoshop", "4000", "3000", "<none>"},
        {"clip.mp4", "video/mp4", "64", "48", "<none>"},
        {"notes.txt", "text/plain", "<none>", "<none>", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path source = src_ / c.name;
        const std::string bytes = read_file(source);
        auto e = from_source("file://" + source.string(), c.name);
        ASSERT_TRUE(e.ok()) << e.error().message();
        const stdfs::path placed = root() / c.name;
        EXPECT_EQ(read_file(placed), bytes);
        EXPECT_TRUE(stdfs::exists(source));  // copied, not moved
        EXPECT_EQ(e->name, c.name);
        EXPECT_EQ(e->parent_id, db::ROOT_ID);
        EXPECT_EQ(e->kind, EntryKind::File);
        EXPECT_EQ(e->size, static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(e->content_type, c.type);
        EXPECT_EQ(e->content_hash, fs::util::content_hash_of_bytes(bytes));
        // Inode and mtime must be those of the copy in the library, not of the source. The source
        // still exists under another inode, so a mix-up would show here.
        EXPECT_EQ(e->inode, static_cast<std::int64_t>(*fs::util::file_inode(*platform::linux_file_system(), placed)));
        EXPECT_EQ(e->mtime, *util::time::file_mtime_millis(placed));
        // Compared for equality, so no other bit may be set: the content is there, while a
        // thumbnail, a palette and the cloud flags are still to come.
        EXPECT_EQ(e->status.bits, EntryFlags::LOCAL_BLOB);
        EXPECT_EQ(md(*e, "image_width"), c.width);
        EXPECT_EQ(md(*e, "image_height"), c.height);
        EXPECT_EQ(md(*e, "orientation"), c.orientation);
        EXPECT_NE(md(*e, "modification"), "<none>");
        auto stored = read(e->id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->content_hash, e->content_hash);
        EXPECT_EQ(stored->metadata.json, e->metadata.json);
    }
    // The cloud hears of none of them before their content is uploaded.
    EXPECT_TRUE(remote_rows().empty());
}

// Uploads are more forgiving than folder creation: a colon is replaced, a blank before the
// extension is dropped and a taken name gets a number. What has no usable form is still refused.
TEST_F(CreateTest, NamesOfUploadsAreRepairedOrRefused) {
    auto colon = upload("a:b.png", "png bytes");
    ASSERT_TRUE(colon.ok()) << colon.error().message();
    EXPECT_EQ(colon->name, "a\uFF1Ab.png");
    EXPECT_EQ(read_file(root() / "a\uFF1Ab.png"), "png bytes");
    auto spaced = upload("photo .png", "x");
    ASSERT_TRUE(spaced.ok());
    // The blank goes away before the clash check, so the entry takes the name photo.png. The next
    // upload of that name therefore meets it and becomes photo-(1).png.
    EXPECT_EQ(spaced->name, "photo.png");
    // An upload clash is renamed.
    auto second = upload("photo.png", "y");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->name, "photo-(1).png");

    const std::size_t entries = entry_count();
    // The expected kind differs by name: the empty one and the invalid UTF-8 give Path, while the
    // two dot names give InvalidPath.
    struct Bad {
        const char* name;
        ErrorKind kind;
    } bad[] = {{"", ErrorKind::Path}, {".", ErrorKind::InvalidPath}, {"..", ErrorKind::InvalidPath}, {"a\xff.png", ErrorKind::Path}};
    for (const auto& b : bad) {
        auto r = upload(b.name, "z");
        ASSERT_FALSE(r.ok()) << b.name;
        EXPECT_EQ(r.error().kind(), b.kind) << b.name << ": " << r.error().message();
    }
    EXPECT_EQ(entry_count(), entries);
}

// Names clash without regard to letter case even where the disk keeps them apart: photo.png meets
// the existing Photo.PNG. The three actions are then tried against that one entry.
TEST_F(CreateTest, ClashActions) {
    std::ofstream(root() / "Photo.PNG") << "old";
    Entry existing = add(20001, db::ROOT_ID, "Photo.PNG");
    const stdfs::path src = src_.write("photo.png", "new");

    auto abort = from_source("file://" + src.string(), "photo.png");
    ASSERT_FALSE(abort.ok());
    // The error names the path of the entry in the way, with its own capitals, and not the name
    // that was asked for.
    EXPECT_EQ(abort.error().message(), "Entry already exists: '" + (root() / "Photo.PNG").string() + "'");

    auto renamed = from_source("file://" + src.string(), "photo.png", db::ROOT_ID, NameConflictAction::Rename);
    ASSERT_TRUE(renamed.ok()) << renamed.error().message();
    EXPECT_EQ(renamed->name, "photo-(1).png");

    // Replace writes over the existing entry's own file; a file that only
    // differs in letter case is a different file here and stays as it was.
    std::ofstream(root() / "photo.png") << "someone else's";
    const std::size_t entries = entry_count();
    auto replaced = from_source("file://" + src.string(), "photo.png", db::ROOT_ID, NameConflictAction::Replace);
    ASSERT_TRUE(replaced.ok()) << replaced.error().message();
    // Replacing keeps the entry: the same id, an unchanged revision and no new row. Just the
    // content of its file is exchanged, and the source is copied, as is_move was not set.
    EXPECT_EQ(replaced->id, existing.id);
    EXPECT_EQ(replaced->revision, existing.revision);
    EXPECT_EQ(read_file(root() / "Photo.PNG"), "new");
    EXPECT_EQ(read_file(root() / "photo.png"), "someone else's");
    EXPECT_EQ(read_file(src), "new");
    EXPECT_EQ(entry_count(), entries);

    // Replace does not accept a web source. The URL is refused with an error instead of being
    // downloaded and stored under another name.
    auto web = from_source("https://host/photo.png", "photo.png", db::ROOT_ID, NameConflictAction::Replace);
    ASSERT_FALSE(web.ok());
    EXPECT_EQ(web.error().message(), "Invalid url: 'Source URL is not supported, https://host/photo.png'");

    // Only a file replaces a file.
    Entry dir = folder("album");
    auto onto_folder = from_source("file://" + src.string(), "album", db::ROOT_ID, NameConflictAction::Replace);
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_EQ(onto_folder.error().message(), "File error: '只允许同类型覆盖'");
    EXPECT_TRUE(stdfs::is_directory(root() / "album"));
    (void)dir;
}

// A second file of a name at the disk's length, renamed on the clash: its
// free name still fits one name on disk and the file lands under it.
TEST_F(CreateTest, RenamedClashesOfLongNamesFitOneNameOnDisk) {
    auto times = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    // In bytes the names are 254, 253 and 255 long: 125 times 2 plus 4, 83 times 3 plus 4, and 85
    // times 3. Adding the four bytes of -(1) would give 258, 257 and 259, beyond the limit of 255,
    // so the stem has to lose whole characters first.
    const std::string names[] = {times("\u00e9", 125) + ".txt", times("\u4e2d", 83) + ".png", times("\u4e2d", 85)};
    stdfs::create_directories(src_ / "one");
    stdfs::create_directories(src_ / "two");
    for (const std::string& name : names) {
        const stdfs::path first = src_.write("one/" + name, "first " + name);
        const stdfs::path second = src_.write("two/" + name, "second " + name);
        auto a = from_source("file://" + first.string(), name, db::ROOT_ID, NameConflictAction::Rename);
        ASSERT_TRUE(a.ok()) << a.error().message();
        EXPECT_EQ(a->name, name);
        auto b = from_source("file://" + second.string(), name, db::ROOT_ID, NameConflictAction::Rename);
        ASSERT_TRUE(b.ok()) << name << ": " << b.error().message();
        EXPECT_NE(b->name, name);
        EXPECT_LE(b->name.size(), 255u);
        EXPECT_NE(b->name.find("-(1)"), std::string::npos) << b->name;
        EXPECT_EQ(read_file(root() / name), "first " + name);
        EXPECT_EQ(read_file(root() / b->name), "second " + name);
    }
}

// The library's metadata folder (its live databases, its trash) and its cache
// folder are never a source: a copy or a move from there, also through a
// link, is refused and leaves the file where it is; a source elsewhere is not.
TEST_F(CreateTest, NothingIsTakenFromTheLibrarysOwnFolders) {
    stdfs::create_directories(root() / ".vellora" / "database");
    stdfs::create_directories(root() / ".vellora" / "trash");
    stdfs::create_directories(cache_dir());
    const stdfs::path db_file = root() / ".vellora" / "database" / "thumbs.db";
    std::ofstream(db_file) << "live database";
    std::ofstream(root() / ".vellora" / "trash" / "gone.png") << "trashed";
    std::ofstream(cache_dir() / "20001.png") << "cached";
    // The link lies outside the library but leads to a file inside it, so a check of the path as
    // written would let it through. The real target has to be examined.
    stdfs::create_symlink(db_file, src_ / "link.db");
    // The cached picture appears here as a move only, because copying it out is allowed and is
    // tried first. A move would take away the cache's own file. The cache folder as a whole is
    // refused even as a copy.
    struct Case {
        stdfs::path source;
        bool is_move;
    } cases[] = {
        {db_file, true},
        {db_file, false},
        {root() / ".vellora" / "trash" / "gone.png", true},
        {cache_dir() / "20001.png", true},
        {cache_dir(), false},
        {src_ / "link.db", false},
    };
    // A cached copy copied out (a cloud-only entry's file the user copied) is
    // a plain source; the copy in the cache stays.
    auto copied = from_source("file://" + (cache_dir() / "20001.png").string(), "copied.png", db::ROOT_ID,
                              NameConflictAction::Rename, false);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_EQ(read_file(root() / "copied.png"), "cached");
    EXPECT_EQ(read_file(cache_dir() / "20001.png"), "cached");
    for (const auto& c : cases) {
        const std::size_t entries = entry_count();
        const std::string before = read_file(c.source);
        auto e = from_source("file://" + c.source.string(), "taken" + std::to_string(entries), db::ROOT_ID,
                             NameConflictAction::Rename, c.is_move);
        ASSERT_FALSE(e.ok()) << c.source;
        // The wording is checked so that a refusal for some other reason, such as an unreadable
        // file, does not pass for this one.
        EXPECT_NE(e.error().message().find("own folder"), std::string::npos) << e.error().message();
        EXPECT_TRUE(stdfs::exists(c.source)) << c.source;
        EXPECT_EQ(read_file(c.source), before) << c.source;
        EXPECT_FALSE(stdfs::exists(root() / ("taken" + std::to_string(entries)))) << c.source;
        EXPECT_EQ(entry_count(), entries) << c.source;
    }
    // Replacing an entry's file with one of them is the same take.
    std::ofstream(root() / "a.png") << "mine";
    add(20002, db::ROOT_ID, "a.png");
    auto replaced = from_source("file://" + db_file.string(), "a.png", db::ROOT_ID, NameConflictAction::Replace);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(read_file(root() / "a.png"), "mine");
    // A name that only looks like theirs is an ordinary source.
    stdfs::create_directories(src_ / ".vellora");
    // What counts is whether the folder belongs to this library. Here .vellora is just a directory
    // name in an unrelated place, so its file can be imported.
    auto fine = from_source("file://" + src_.write(".vellora/x.txt", "x").string(), "x.txt");
    ASSERT_TRUE(fine.ok()) << fine.error().message();
    EXPECT_EQ(read_file(root() / "x.txt"), "x");
}

// The clash action is Abort, yet the creation succeeds: no entry has the name, so this is not a
// clash of entries. The unknown file is moved to scan-(1).txt and the new one takes the requested
// name.
TEST_F(CreateTest, UnknownFileAtTheTargetIsKeptAside) {
    // On disk, not in the library (not imported yet).
    std::ofstream(root() / "scan.txt") << "theirs";
    auto e = from_source("file://" + src_.write("scan.txt", "ours").string(), "scan.txt");
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->name, "scan.txt");
    EXPECT_EQ(read_file(root() / "scan.txt"), "ours");
    EXPECT_EQ(read_file(root() / "scan-(1).txt"), "theirs");
}

// A name another creation has chosen is taken before its row exists.
TEST_F(CreateTest, ANameBeingCreatedIsTaken) {
    Entry album = folder("album");
    // A hold belongs to a parent and a name without regard to letter case. While Busy.png is held
    // at the root, busy.PNG cannot be held there, but the same name in another folder can.
    auto held = ctx().name_holds->try_hold(db::ROOT_ID, "Busy.png");
    ASSERT_TRUE(held);
    EXPECT_FALSE(ctx().name_holds->try_hold(db::ROOT_ID, "busy.PNG"));
    EXPECT_TRUE(ctx().name_holds->try_hold(album.id, "busy.png"));

    auto renamed = upload("busy.png", "x");
    ASSERT_TRUE(renamed.ok()) << renamed.error().message();
    // No row and no file has the name yet, so the number comes from the hold alone. An upload
    // steps aside this way, whereas the import below, with Abort, is refused as if the entry
    // existed.
    EXPECT_EQ(renamed->name, "busy-(1).png");
    const stdfs::path src = src_.write("busy.png", "y");
    auto refused = from_source("file://" + src.string(), "busy.png");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::EntryAlreadyExists);
    EXPECT_FALSE(stdfs::exists(root() / "busy.png"));
    // The refused import must leave no intermediate copy of its content behind in the cache
    // folder.
    EXPECT_TRUE(stdfs::is_empty(cache_dir()));

    held.release();
    auto free_again = from_source("file://" + src.string(), "busy.png");
    ASSERT_TRUE(free_again.ok()) << free_again.error().message();
    EXPECT_EQ(free_again->name, "busy.png");
    // Each creation lets go of its name once its row is written.
    EXPECT_TRUE(ctx().name_holds->try_hold(db::ROOT_ID, "busy-(1).png"));
}

// Two uploads of one name at once: each gets a name of its own, its reply
// names the entry that holds exactly its bytes, and nothing is left on disk
// that no row lists.
TEST_F(CreateTest, UploadsOfOneNameAtOnceEachGetTheirOwnEntry) {
    // Which thread wins is up to the scheduler, so the race is repeated forty times with a fresh
    // name. The test stops after the first round with a failure to keep the output short.
    for (int round = 0; round < 40; ++round) {
        // The underscore after the number keeps the rounds apart in the prefix search below:
        // without it, the stem of round 1 would also match the files of rounds 10 to 19.
        const std::string stem = "same_" + std::to_string(round) + "_";
        // The contents differ in letter and by one byte in length, so swapped or mixed files show
        // up both in the size and in the content.
        const std::array<std::string, 2> bytes = {std::string(200000, 'a'), std::string(200001, 'b')};
        std::array<std::optional<ApiResult<Entry>>, 2> got;
        std::latch start(2);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Both threads wait here until the other has arrived, which makes their uploads
                // overlap. Each writes its own slot of got, and the slots are read after the
                // joins, so no lock is needed.
                start.arrive_and_wait();
                got[i] = upload(stem + ".bin", bytes[i]);
            });
        for (auto& t : threads) t.join();

        std::set<std::string> names;
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(got[i]->ok()) << "round " << round << ": " << got[i]->error().message();
            const Entry& e = got[i]->value();
            names.insert(e.name);
            EXPECT_EQ(e.size, static_cast<std::int64_t>(bytes[i].size())) << "round " << round;
            // Compared inside EXPECT_TRUE so that a failure does not print two strings of 200000
            // characters.
            EXPECT_TRUE(read_file(root() / e.name) == bytes[i]) << "round " << round << ": " << e.name;
            auto stored = fetch_entry(ctx(), e.id);
            ASSERT_TRUE(stored.ok() && stored.value()) << "round " << round;
            EXPECT_EQ(stored.value()->name, e.name);
        }
        // Either upload may get the plain name, so the names are compared as a set. Two equal
        // names would leave one element and fail.
        EXPECT_EQ(names, (std::set<std::string>{stem + ".bin", stem + "-(1).bin"})) << "round " << round;
        std::set<std::string> on_disk;
        for (const auto& f : stdfs::directory_iterator(root()))
            if (f.path().filename().string().rfind(stem, 0) == 0) on_disk.insert(f.path().filename().string());
        EXPECT_EQ(on_disk, names) << "round " << round;
        EXPECT_TRUE(stdfs::is_empty(cache_dir())) << "round " << round;
        if (::testing::Test::HasFailure()) return;
    }
}

// Creations of one folder name at once: one makes the folder, the others are
// told it exists, and the folder is on disk with its one row.
TEST_F(CreateTest, FoldersOfOneNameAtOnceMakeOneFolder) {
    // Unlike uploads, folder creations do not step aside to a numbered name: of four at once
    // exactly one succeeds, and the other three must report FolderAlreadyExists rather than some
    // error from the disk or the database.
    for (int round = 0; round < 40; ++round) {
        const std::string name = "race_" + std::to_string(round);
        constexpr std::size_t kAtOnce = 4;
        std::array<std::optional<ApiResult<Entry>>, kAtOnce> got;
        std::latch start(kAtOnce);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kAtOnce; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = create_folder(ctx(), db::ROOT_ID, name, std::nullopt);
            });
        for (auto& t : threads) t.join();
        std::size_t made = 0;
        for (const auto& g : got) {
            if (g->ok()) {
                ++made;
                continue;
            }
            EXPECT_EQ(g->error().kind(), ErrorKind::FolderAlreadyExists) << "round " << round << ": " << g->error().message();
        }
        EXPECT_EQ(made, 1u) << "round " << round;
        EXPECT_TRUE(stdfs::is_directory(root() / name)) << "round " << round;
        auto rows = db::fe::run_expect<db::fe::reply::MaybeEntry>(
            *db_, db::fe::op::FetchEntry{db::fe::op::ByName{db::ROOT_ID, name, false}});
        ASSERT_TRUE(rows.ok()) << "round " << round;
        EXPECT_TRUE(rows.value()) << "round " << round;
        if (::testing::Test::HasFailure()) return;
    }
}

// Covers the parents that are not ordinary folders. A pending one and one inside the trash are
// refused, an unknown one leads to the root, and a cloud-only one keeps the content in the cache.
TEST_F(CreateTest, ParentsPendingInTheTrashUnknownOrCloudOnly) {
    CreateEntryArgs pending;
    // A pending parent must be replaced by a real id before the creation. The source does not
    // exist either, and the error still names the parent, so the parent is checked before the
    // source.
    pending.parent = ParentPending{7};
    pending.source = EntrySource::make(std::nullopt, "file:///nowhere");
    auto p = create_entry::create_from_source(ctx(), pending);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "Folder not exists: 'Invalid parent ID: 7'");

    Entry a = add(20001, db::TRASH_ID, "a", EntryKind::Folder);
    // The folder b is in the trash indirectly, through a. The refusal therefore needs a walk up
    // the parents, and its text names the folder that was asked for, 20002, not the trash.
    Entry b = add(20002, a.id, "b", EntryKind::Folder);
    const stdfs::path src = src_.write("x.txt", "x");
    auto trashed = from_source("file://" + src.string(), "x.txt", b.id);
    ASSERT_FALSE(trashed.ok());
    EXPECT_EQ(trashed.error().to_user_message(), "Can not create entry in trash folder: 20002");

    // An unknown parent sends the entry to the root, whereas create_folder refuses the same id
    // with an error.
    auto rooted = from_source("file://" + src.string(), "x.txt", 99999);
    ASSERT_TRUE(rooted.ok()) << rooted.error().message();
    EXPECT_EQ(rooted->parent_id, db::ROOT_ID);

    // Into a cloud-only folder the content stays in the cache, named by the id.
    Entry online = folder("online");
    store_->cache->set_subtree_only_online(online.id);
    auto cached = from_source("data:image/png;base64,iVBORw0KGgo=", "pic.png", online.id);
    ASSERT_TRUE(cached.ok()) << cached.error().message();
    EXPECT_EQ(read_file(cache_dir() / (std::to_string(cached->id) + ".png")), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(cached->inode);
    EXPECT_FALSE(cached->mtime);
    // LOCAL_BLOB stands for a file in the library folder, so a copy in the cache does not set it.
    EXPECT_FALSE(cached->status.any(EntryFlags::LOCAL_BLOB));
    EXPECT_EQ(cached->is_hidden, SyncMode::OnlyOnline);
    EXPECT_FALSE(stdfs::exists(root() / "online" / "pic.png"));
}

// Follows a download from the URL to the row: how a name is made when none is given, how long
// names are cut, which referer is sent and what is kept of the URL.
TEST_F(CreateTest, DownloadsNameLinkAndOrigin) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(16, '\0');
    downloader_->body = jpeg;
    auto named = from_source("https://a.b.c/", "");
    ASSERT_TRUE(named.ok()) << named.error().message();
    // The URL has no file name, so the host supplies one with its dots turned into dashes, and the
    // extension comes from the downloaded bytes, which begin like a JPEG.
    EXPECT_EQ(named->name, "a-b-c.jpeg");
    EXPECT_EQ(named->link, "https://a.b.c/");
    EXPECT_EQ(md(*named, "where_from"), "\"https://a.b.c/\"");
    EXPECT_EQ(read_file(root() / "a-b-c.jpeg"), jpeg);
    ASSERT_EQ(downloader_->calls.size(), 1u);
    EXPECT_EQ(downloader_->calls[0].second, std::nullopt);

    // An address made of numbers gives no name to fall back on, so an empty name is refused here.
    auto ip = from_source("http://10.0.0.1/", "");
    ASSERT_FALSE(ip.ok());
    EXPECT_EQ(ip.error().kind(), ErrorKind::Path);

    downloader_->body = "text";
    const std::string long_name(150, 'n');
    // Cut to 99 bytes; the stem gives way for a short extension.
    struct Cut {
        // With a four-byte extension the stem keeps 99 - 4 = 95 bytes. In the last case 60 letters
        // and 11 characters of 3 bytes make 93; a twelfth would make 96, so the name ends at 97
        // bytes with its extension. A 150-byte extension is not spared: the name is simply cut at
        // 99.
        std::string name;
        std::string want;
    } cuts[] = {
        {long_name + ".txt", std::string(95, 'n') + ".txt"},
        {long_name + ".csv", std::string(95, 'n') + ".csv"},
        {long_name, std::string(99, 'n')},
        {"a." + long_name, "a." + std::string(97, 'n')},
        {std::string(60, 'n') + "\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D.txt",
         std::string(60, 'n') + "\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D\u4E2D.txt"},  // whole characters
    };
    for (const auto& c : cuts) {
        auto cut = from_source("https://x.pics.example/p", c.name);
        ASSERT_TRUE(cut.ok()) << cut.error().message();
        EXPECT_EQ(cut->name, c.want);
        EXPECT_LE(cut->name.size(), 99u);
    }
    // The rule for pics.example also covers the subdomain x.pics.example. This must be read before
    // the next download, which goes to another host and becomes the last call.
    EXPECT_EQ(downloader_->calls.back().second, std::optional<std::string>("https://example.org/"));
    std::string wide;
    for (int i = 0; i < 50; ++i) wide += "\u4E2D";  // 150 bytes, 3 each
    auto cut_wide = from_source("https://h.example/w", wide);
    ASSERT_TRUE(cut_wide.ok()) << cut_wide.error().message();
    // 99 divides by 3, so exactly 33 characters fit and none is split.
    EXPECT_EQ(cut_wide->name, wide.substr(0, 99));  // whole characters only
    auto local = from_source("file://" + src_.write("f.txt", "f").string(), long_name + ".txt");
    ASSERT_TRUE(local.ok()) << local.error().message();
    // The limit of 99 bytes applies to downloads. A local file keeps its full 154 bytes.
    EXPECT_EQ(local->name, long_name + ".txt");

    // "where_from" holds URLs of 6 to 1000 bytes.
    const std::string base = "https://h.example/";
    // The base is 18 bytes long, so 982 and 983 letters are added to land on both sides of the
    // limit. The link has no such limit and keeps the URL in both cases.
    for (std::size_t len : {1000u, 1001u}) {
        std::string u = base + std::string(len - base.size(), 'q');
        auto e = from_source(u, "w" + std::to_string(len) + ".txt");
        ASSERT_TRUE(e.ok()) << e.error().message();
        EXPECT_EQ(md(*e, "where_from") != "<none>", len == 1000u) << len;
        EXPECT_EQ(e->link, u);
    }

    // Without the source services there is no downloader, and a web source must then end in an
    // error instead of using a null pointer.
    ctx().sources.reset();
    auto none = from_source("https://a.b.c/x.png", "x.png");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), ErrorKind::HttpApi);
}

// Values given with the source go into the row unchanged, and the creation time goes into the
// metadata as a string with milliseconds. The link does not count as the origin: a local file has
// no where_from even when a link was given.
TEST_F(CreateTest, SourceFieldsReachTheRow) {
    CreateEntryArgs a;
    a.parent = ParentId{db::ROOT_ID};
    a.source = EntrySource::make(db::ROOT_ID, "file://" + src_.write("d.txt", "d").string());
    a.source.link = "https://site/page";
    a.source.description = "desc";
    a.source.tags = "5|9";
    a.source.rating = 4;
    a.source.creation = *util::time::parse_datetime("2024-03-01T08:15:30.123Z");
    a.name = "d.txt";
    auto e = create_entry::create_from_source(ctx(), a);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->link, "https://site/page");
    EXPECT_EQ(e->description, "desc");
    EXPECT_EQ(e->tags, "5|9");
    EXPECT_EQ(e->rating, 4);
    EXPECT_EQ(md(*e, "creation"), "\"2024-03-01T08:15:30.123Z\"");
    EXPECT_EQ(md(*e, "where_from"), "<none>");
}

TEST_F(CreateTest, MovedLocalAndTemporaryFiles) {
    const stdfs::path moved = src_.write("m.txt", "m");
    auto e = from_source("file://" + moved.string(), "m.txt", db::ROOT_ID, NameConflictAction::Abort, true);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_FALSE(stdfs::exists(moved));
    EXPECT_EQ(read_file(root() / "m.txt"), "m");

    const stdfs::path clip = temp_.write("clip.png", "c");
    // A temporary file is consumed even though is_move is false: the scheme itself means that the
    // file was made for this import.
    auto t = from_source("tempfile://" + clip.string(), "clip.png");
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_FALSE(stdfs::exists(clip));
    // Only the program's own temporary folder: anything else stays where it is.
    const stdfs::path elsewhere = src_.write("secret.txt", "s");
    auto refused = from_source("tempfile://" + elsewhere.string(), "secret.txt");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidUrl);
    EXPECT_TRUE(stdfs::exists(elsewhere));
}

// A folder source creates an empty folder entry. A directory of the same name without an entry is
// not taken over here, as create_folder would do when called directly, so the new folder gets the
// name pics-(1).
TEST_F(CreateTest, FolderSourceBecomesAFolderEntry) {
    stdfs::create_directory(src_ / "pics");
    stdfs::create_directory(root() / "pics");  // on disk, no entry
    auto e = from_source("file://" + (src_ / "pics").string(), "pics");
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->kind, EntryKind::Folder);
    EXPECT_EQ(e->name, "pics-(1)");
    EXPECT_TRUE(stdfs::is_directory(root() / "pics-(1)"));
    EXPECT_TRUE(store_->cache->get(e->id));

    // Its entry cannot be written: the folder made for it goes again.
    stdfs::create_directory(src_ / "more");
    // Set after the first part, which needs a working insert. It stays in force for the second.
    fail_entry_inserts();
    auto failed = from_source("file://" + (src_ / "more").string(), "more");
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(stdfs::exists(root() / "more"));
}

// The import is a move, so by the time the insert fails the source has already left its place.
// Undoing it means putting the file back, as deleting the placed file would destroy the one copy.
TEST_F(CreateTest, RowFailureLeavesTheFolderAsTheLibrarySeesIt) {
    fail_entry_inserts();
    const stdfs::path src = src_.write("lost.txt", "content");
    auto r = from_source("file://" + src.string(), "lost.txt", db::ROOT_ID, NameConflictAction::Abort, true);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(stdfs::exists(root() / "lost.txt"));
    // The content is not lost: the moved file is back where the user had it,
    // and the cache holds nothing no entry owns.
    EXPECT_EQ(read_file(src), "content");
    EXPECT_TRUE(stdfs::is_empty(cache_dir()));
}

TEST_F(CreateTest, SuppliedThumbnails) {
    std::string png = "\x89PNG\r\n\x1a\n";
    // A thumbnail that cannot be made refuses the upload before anything is
    // written: no file in the folder or the cache, no row.
    auto refused = [&](const std::string& name, const Bytes& thumb, ErrorKind kind) {
        auto r = upload(name, png, db::ROOT_ID, std::nullopt, thumb);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind(), kind) << name;
        EXPECT_FALSE(stdfs::exists(root() / name)) << name;
        // The cache folder may not exist at all at this point, and is_empty would throw for a
        // missing path, so its existence is tested first.
        EXPECT_TRUE(!stdfs::exists(cache_dir()) || stdfs::is_empty(cache_dir())) << name;
        auto row = db::fe::run_expect<db::fe::reply::MaybeEntry>(
            *db_, db::fe::op::FetchEntry{db::fe::op::ByName{db::ROOT_ID, name, false}});
        ASSERT_TRUE(row.ok()) << name;
        EXPECT_FALSE(row.value()) << name;
    };
    refused("t.png", Bytes(png.begin(), png.end()), ErrorKind::MakeThumbnail);  // no thumbnail maker

    auto thumbs = std::make_shared<FakeThumbs>();
    ctx().thumbs = thumbs;
    ctx().image_thumbnailer = std::make_shared<FakeThumbnailer>();
    refused("u.png", Bytes{'n', 'o'}, ErrorKind::Media);
    // An empty thumbnail is still a supplied one. It goes to the maker and is refused, where an
    // absent one would let the upload through.
    refused("w.png", Bytes{}, ErrorKind::Media);
    EXPECT_TRUE(thumbs->keys.empty());

    auto good = upload("v.png", png, db::ROOT_ID, std::nullopt, Bytes(png.begin(), png.end()));
    ASSERT_TRUE(good.ok()) << good.error().message();
    EXPECT_EQ(good->status.bits, EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_THUMB | EntryFlags::LOCAL_METADATA_FAIL);
    ASSERT_EQ(thumbs->keys.size(), 1u);
    // The key is the hash of the content, not the id of the entry, so entries with equal content
    // share one thumbnail.
    EXPECT_EQ(thumbs->keys[0], "thumb/" + *good->content_hash);
    EXPECT_EQ(thumbs->sizes[0], std::make_pair(48, 24));

    Entry hashless = add(20001, db::ROOT_ID, "h.png");
    // The hash is checked before the bytes are looked at: the empty input would otherwise have
    // given the Media error of the thumbnail maker.
    auto nohash = create_entry::make_supplied_thumbnail(ctx(), hashless, std::span<const std::uint8_t>());
    ASSERT_FALSE(nohash.ok());
    EXPECT_EQ(nohash.error().message(), "File error: 'File has no hash: 20001'");
}

// The cloud hears of a file in a second step. The upload publishes just its own creation, and
// create_remote_file then writes the record and sets the REMOTE and REMOTE_BLOB bits.
TEST_F(CreateTest, RemoteFileAfterUpload) {
    auto e = upload("up.txt", "up");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(kind_text(committed()), "EntryCreated");
    auto r = create_entry::create_remote_file(ctx(), *e);
    ASSERT_TRUE(r.ok() && r.value());
    EXPECT_EQ((*r)->status.bits, EntryFlags::LOCAL_BLOB | EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB);
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The record carries the revision the entry had at its creation, although the row is updated
    // with the new bits in the same call.
    EXPECT_EQ(rows[0].revision, e->revision);
    EXPECT_EQ(rows[0].data, create_entry_json(*e));
    // Entry 2 is one of the library's own, and such an entry must not be announced.
    auto reserved = create_entry::create_remote_file(ctx(), make(2, 1, "trash", EntryKind::Folder));
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().kind(), ErrorKind::UnsupportedEntryOperation);
}

// What a dropped set of sources goes through: the sources as the interface
// sends them, their collection into requests, and one creation per request,
// each folder's id handed to the requests waiting for it.
TEST_F(CreateTest, DroppedSourcesEndToEnd) {
    stdfs::create_directories(src_ / "set" / "sub");
    src_.write("set/a.txt", "a");
    src_.write("set/sub/b.txt", "b");
    src_.write("set/skip.tmp", "ignored");
    src_.write("single.txt", "s");
    Entry into = folder("inbox");
    std::vector<EntrySource> sources;
    for (const auto& text : {R"({"parent_id":")" + std::to_string(into.id) + R"(","url":"file://)" +
                                 (src_ / "set").string() + R"(","conflict_action":"rename","rating":3})",
                             R"({"parent_id":null,"url":"file://)" + (src_ / "single.txt").string() +
                                 R"(","conflict_action":"abort","description":"one"})"}) {
        auto s = codec::read_text<EntrySource>(text);
        ASSERT_TRUE(s.ok()) << s.error().message();
        sources.push_back(std::move(s).value());
    }
    auto ignores = testing::ignore_rules({"**/*.tmp"});
    // The collection is given the ignore rules and the name order from outside. The comparison
    // must be a strict less-than, as a sort needs it, hence the test for a negative result.
    create_entry::CollectEnv env{&ignores, [](std::string_view a, std::string_view b) {
                                     return util::sort::cmp_names_natural(a, b) < 0;
                                 }};
    auto requests = create_entry::collect_requests(env, std::move(sources));
    ASSERT_TRUE(requests.ok()) << requests.error().message();
    // Five requests: the folders set and sub, the files a.txt and b.txt, and single.txt. The file
    // skip.tmp falls to the ignore rule.
    ASSERT_EQ(requests->size(), 5u);

    std::map<std::uint64_t, std::int64_t> made;
    std::vector<Entry> created;
    for (auto req : *requests) {
        if (auto* p = std::get_if<ParentPending>(&req.parent)) {
            // A folder's request must come before those of its contents, because they refer to it
            // by a key that gets an id only once the folder is made. An unknown key here means
            // that the order is broken.
            ASSERT_TRUE(made.count(p->key)) << req.name;
            req = std::move(req).resolve_parent(made[p->key]);
        }
        // The key has to be read before the request is moved into the creation. A request without
        // a key is one that nothing waits for.
        auto key = req.get_pending_key();
        auto e = create_entry::create_from_source(ctx(), std::move(req));
        ASSERT_TRUE(e.ok()) << e.error().message();
        if (key) made[*key] = e->id;
        created.push_back(std::move(e).value());
    }
    auto by_name = [&](const std::string& n) {
        for (const auto& e : created)
            if (e.name == n) return e;
        ADD_FAILURE() << n;
        return Entry{};
    };
    const Entry set = by_name("set"), sub = by_name("sub"), a = by_name("a.txt"), b = by_name("b.txt");
    EXPECT_EQ(set.parent_id, into.id);
    EXPECT_EQ(set.kind, EntryKind::Folder);
    EXPECT_EQ(sub.parent_id, set.id);
    EXPECT_EQ(a.parent_id, set.id);
    // The rating was given for the dropped folder and reaches the files found inside it.
    EXPECT_EQ(a.rating, 3);
    EXPECT_EQ(b.parent_id, sub.id);
    EXPECT_EQ(by_name("single.txt").parent_id, db::ROOT_ID);
    EXPECT_EQ(by_name("single.txt").description, "one");
    EXPECT_EQ(read_file(root() / "inbox" / "set" / "sub" / "b.txt"), "b");
    EXPECT_EQ(read_file(root() / "inbox" / "set" / "a.txt"), "a");
    EXPECT_FALSE(stdfs::exists(root() / "inbox" / "set" / "skip.tmp"));
    EXPECT_TRUE(stdfs::exists(src_ / "set" / "a.txt"));  // copied
    // The tree as the library sees it matches the disk.
    EXPECT_EQ(store_->cache->relative_path(sub.id), stdfs::path("inbox") / "set" / "sub");
}

// The watcher and the scans skip what the ignore rules match: an entry made
// or moved there would keep a row that no longer follows its file. Every
// such creation or move is refused, with nothing left on disk or in the rows.
TEST_F(CreateTest, NamesAndPlacesTheLibraryIgnoresAreRefused) {
    const Entry later = folder("later");
    const Entry plain = folder("plain");
    auto mv = upload("mv.png", "m");
    ASSERT_TRUE(mv.ok()) << mv.error().message();
    // The rules are set after the folder later and the entry mv.png were made, since they would
    // refuse that folder. This gives the test a folder that exists and is ignored, which the cases
    // below try to fill.
    ctx().ignores = testing::ignore_rules(
        {"**/.[!/]*", "*.bak", "*.tmp", "**/node_modules", "**/node_modules/**", "**/later", "**/later/**"});
    const stdfs::path hidden = src_.write(".src.png", "s");
    const stdfs::path loose = src_.write("plain.png", "p");
    stdfs::create_directories(src_ / "node_modules" / "pkg");
    src_.write("node_modules/pkg/in.png", "n");
    const stdfs::path temp = temp_.write("drop.bin", "t");
    const std::string kCreate = "创建失败 资源库会忽略这个名称";
    const std::string kMove = "移动失败 资源库会忽略这个位置";
    // This helper and the next reduce the two result types to one optional error, so that
    // creations and moves fit into the same table. No value means that the operation went through.
    auto made = [](ApiResult<Entry> r) -> std::optional<Error> {
        if (r.ok()) return std::nullopt;
        return std::move(r).error();
    };
    auto moved = [](ApiResult<MaybeEntry> r) -> std::optional<Error> {
        if (r.ok()) return std::nullopt;
        return std::move(r).error();
    };
    // Each case holds its operation as a function, so building the table runs nothing. The counts
    // and the listing are taken after the table is built and before the loop starts.
    const struct Case {
        std::string what;
        std::function<std::optional<Error>()> run;
        std::string text;
    } cases[] = {
        {"folder .x", [&] { return made(create_folder(ctx(), db::ROOT_ID, ".x")); }, kCreate},
        {"folder node_modules", [&] { return made(create_folder(ctx(), plain.id, "node_modules")); }, kCreate},
        {"folder old.bak", [&] { return made(create_folder(ctx(), plain.id, "old.bak")); }, kCreate},
        {"folder in an ignored folder", [&] { return made(create_folder(ctx(), later.id, "sub")); }, kCreate},
        {"upload .up.png", [&] { return made(upload(".up.png", "u")); }, kCreate},
        {"upload a.tmp", [&] { return made(upload("a.tmp", "u", plain.id)); }, kCreate},
        {"upload into an ignored folder", [&] { return made(upload("in.png", "u", later.id)); }, kCreate},
        {"import of a hidden file", [&] { return made(from_source("file://" + hidden.string(), ".src.png")); },
         kCreate},
        {"import under a hidden name",
         [&] { return made(from_source("file://" + loose.string(), ".named.png", plain.id)); }, kCreate},
        {"moved-in file under an ignored name",
         [&] {
             return made(
                 from_source("file://" + loose.string(), "x.tmp", db::ROOT_ID, NameConflictAction::Abort, true));
         },
         kCreate},
        {"import of a node_modules folder",
         [&] { return made(from_source("file://" + (src_ / "node_modules").string(), "node_modules")); }, kCreate},
        {"temporary file under a hidden name",
         [&] {
             return made(
                 from_source("tempfile://" + temp.string(), ".clip.png", db::ROOT_ID, NameConflictAction::Rename));
         },
         kCreate},
        {"move into an ignored folder",
         [&] {
             return moved(move_entry(ctx(), false, mv->id, later.id, std::nullopt, NameConflictAction::Rename));
         },
         kMove},
    };
    const std::size_t entries = entry_count();
    auto tree = [&] {
        std::vector<std::string> out;
        for (const auto& e : stdfs::recursive_directory_iterator(root()))
            out.push_back(e.path().lexically_relative(root()).string());
        // The order of a directory listing is not defined, so it is sorted before two listings are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto on_disk = tree();
    for (const auto& c : cases) {
        auto e = c.run();
        // A case that goes through is reported and skipped, not asserted, so the remaining cases
        // still run. The dereference below needs the error to be present.
        if (!e) {
            ADD_FAILURE() << c.what << ": went through";
            continue;
        }
        EXPECT_EQ(e->kind(), ErrorKind::UserError) << c.what << ": " << e->message();
        EXPECT_EQ(e->to_user_message(), c.text) << c.what;
    }
    EXPECT_EQ(entry_count(), entries);
    EXPECT_EQ(tree(), on_disk);
    EXPECT_EQ(read_file(hidden), "s");
    // This file was also the source of a refused move, so it must still be in its place with its
    // content. The same holds for the temporary file checked next.
    EXPECT_EQ(read_file(loose), "p");
    EXPECT_EQ(read_file(temp), "t");
    EXPECT_TRUE(stdfs::is_empty(cache_dir()));
    // A refused operation must not leave a temporary ignore rule behind, as that would hide later
    // changes on disk.
    EXPECT_EQ(ctx().ignores.runtime_rule_count(), 0u);
    auto row = fetch_entry(ctx(), mv->id);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->parent_id, db::ROOT_ID);

    // Names and places beside the patterns still go through.
    auto kept = upload("a.bak.png", "k", plain.id);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(read_file(root() / "plain" / "a.bak.png"), "k");
    auto modules = create_folder(ctx(), plain.id, "modules");
    ASSERT_TRUE(modules.ok()) << modules.error().message();
    auto into = move_entry(ctx(), false, mv->id, plain.id, std::nullopt, NameConflictAction::Rename);
    ASSERT_TRUE(into.ok() && into->has_value()) << (into.ok() ? "" : into.error().message());
    EXPECT_EQ(read_file(root() / "plain" / "mv.png"), "m");
}

// ---- content updates

TEST_F(CreateTest, ContentUpdateResetsTheProcessingBits) {
    auto sched = std::make_shared<FakeScheduler>();
    ctx().scheduler = sched;
    Entry e = add(20001, db::ROOT_ID, "c.jpg");
    // The entry starts with bits that describe its old content: the upload, the thumbnail and the
    // palette. After the update just REMOTE remains of them, since the entry is still known to the
    // cloud, and LOCAL_BLOB is added.
    e = add_flags(e, EntryFlags::REMOTE | EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB | EntryFlags::COLOR_PALETTE);
    auto r = update_entry_content(ctx(), ctx(), e, 12, "image/jpeg", "abc", {}, 77, 88);
    ASSERT_TRUE(r.ok() && r.value()) << (r.ok() ? "none" : r.error().message());
    EXPECT_EQ((*r)->status.bits, EntryFlags::REMOTE | EntryFlags::LOCAL_BLOB);
    EXPECT_EQ((*r)->size, 12);
    EXPECT_EQ((*r)->content_hash, "abc");
    EXPECT_EQ((*r)->inode, 77);
    EXPECT_EQ((*r)->revision, e.revision + 1);
    ASSERT_EQ(sched->runs.size(), 1u);
    // The entry had no hash and is not cloud-only, so the job names neither an old hash nor a
    // cached file, but it is scheduled all the same.
    EXPECT_EQ(sched->runs[0], (JobRun{job::Cleanup{std::nullopt, std::nullopt}, 1, std::nullopt, false, {}}));
    // A content update does not tell the cloud by itself. That is the separate step of the next
    // test.
    EXPECT_TRUE(remote_rows().empty());

    // The old hash goes to the clean-up, and a cloud-only entry's cached copy.
    Entry online = **r;
    // Changed in this copy alone and not in the row: the update takes the mode, the name and the
    // old hash from the entry it is handed. The upper-case extension shows that the cache file is
    // looked for under a lower-case one, 20001.jpg.
    online.is_hidden = SyncMode::OnlyOnline;
    online.name = "C.JPG";
    ASSERT_TRUE(update_entry_content(ctx(), ctx(), online, 13, "image/jpeg", "def", {}, std::nullopt, std::nullopt).ok());
    ASSERT_EQ(sched->runs.size(), 2u);
    EXPECT_EQ(std::get<job::Cleanup>(sched->runs[1].job),
              (job::Cleanup{std::string("abc"), cache_dir() / "20001.jpg"}));

    sched->stopped = true;
    // The clean-up is a side matter: when it cannot be scheduled, the content update still
    // succeeds.
    EXPECT_TRUE(update_entry_content(ctx(), ctx(), e, 14, "image/jpeg", "ghi", {}, 1, 1).ok());

    auto reserved = update_entry_content(ctx(), ctx(), make(9000, 1, "r", EntryKind::File), 1, "x", "y", {}, 1, 1);
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.error().kind(), ErrorKind::UnsupportedEntryOperation);
    // A folder has no content, so the call succeeds without a result. A reserved entry is an error
    // instead.
    auto dir = update_entry_content(ctx(), ctx(), add(20002, 1, "d", EntryKind::Folder), 1, "x", "y", {}, 1, 1);
    ASSERT_TRUE(dir.ok());
    EXPECT_FALSE(dir.value());
}

// Announces new content for an entry that the cloud already knows. An entry without the REMOTE bit
// is left alone: no result, no record and no new revision.
TEST_F(CreateTest, RemoteContentAnnouncement) {
    Entry plain = add(20001, db::ROOT_ID, "p.jpg");
    auto none = update_entry_content_ops::update_remote_entry_content(ctx(), plain);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
    EXPECT_EQ(read(plain.id)->revision, plain.revision);

    Entry e = add(20002, db::ROOT_ID, "q.jpg");
    ASSERT_TRUE(update_entry_content(ctx(), ctx(), e, 5, "image/jpeg", "feed", {}, 1, 2).ok());
    // The row is read again because the content update changed its revision, hash and bits, and
    // the old value of e would announce the state before it.
    e = add_flags(*read(e.id), EntryFlags::REMOTE);
    auto r = update_entry_content_ops::update_remote_entry_content(ctx(), e);
    ASSERT_TRUE(r.ok() && r.value()) << (r.ok() ? "none" : r.error().message());
    EXPECT_EQ((*r)->revision, e.revision + 1);
    EXPECT_TRUE((*r)->status.contains(EntryFlags::REMOTE_BLOB));
    auto rows = remote_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The record carries the revision after the announcement, one above the entry passed in, so
    // the row and the record agree. For a creation the record keeps the revision of the entry
    // passed in.
    EXPECT_EQ(rows[0].revision, e.revision + 1);
    EXPECT_EQ(rows[0].data, R"({"type":"update_entry_content","data":{"id":"20002","size":"5","content_type":"image/jpeg",)"
                            R"("content_hash":"feed","metadata":null,"updated_at":")" + t3339(e.updated_at) + R"("}})");
}

}  // namespace
}  // namespace vellora::core::api
