/*
 * Tests the directory layers from the bottom up: the footer behind each managed file, the
 * composite container, the memory-mapped directory and the managed directory with its garbage
 * collection. Most tests build a directory in a temporary folder, act through the public calls and
 * then compare the raw bytes on disk or the error kind. Where order or failure matters, a
 * recording file layer or a faulty file system takes the place of the plain one. Lock and watch
 * tests wait for an observable state, not for a fixed time, before they go on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "base/thread_name.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/directory/composite_file.h"
#include "lumidex/src/directory/footer.h"
#include "lumidex/src/directory/managed_directory.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;
namespace fs = std::filesystem;

std::vector<uint8_t> dir_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads past the directory layers, so a footer shows up in the result. A file that cannot be
// opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> dir_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each call builds a new directory object with a file layer of its own over the same folder.
MmapDirectory dir_open(const TempDir& t) { return std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value(); }

// Polls for about 10 seconds (2000 rounds of 5 ms), then tests once more so that a change during
// the last sleep still counts.
bool dir_wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// True once some process or thread waits in the kernel for the lock on
// `file`: a blocked waiter shows in /proc/locks as "-> FLOCK ..." with the
// file's device and inode. Waits up to 30 s.
bool lock_waited_on(const fs::path& file) {
    // The lock file must exist already, which it does once a holder has taken the lock; otherwise
    // the answer is false at once, without waiting.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    char id[64];
    // The blanks at both ends make the match exact: for device 8:1 and inode 1234 the key is "
    // 08:01:1234 ", which does not match inode 12345.
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        // Opened anew in each round, because the kernel produces the content as it is read and an
        // old stream would stay at its end.
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// ---- footer ----

std::vector<uint8_t> footer_file(std::string_view payload) {
    // The file is written through the managed directory, which adds the footer, but read back
    // directly from disk. `terminate` has to come first, since until then bytes may sit in the
    // writer's buffer and the footer is not there.
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    auto w = std::move(managed.open_write("f.bin")).value();
    EXPECT_TRUE(w.write_all(common::as_bytes(payload)).ok());
    EXPECT_TRUE(w.terminate().ok());
    return dir_file(t / "f.bin");
}

TEST(FooterTest, EmptyPayloadIsTheFooterAlone) {
    auto f = footer_file("");
    const std::string json = R"({"version":{"major":0,"minor":19,"patch":0,"index_format_version":5},"crc":0})";
    // 77 bytes of JSON and 8 bytes behind it. Those 8 are two little-endian words: the JSON
    // length, 0x4D = 77, and the number 1337, stored as 0x39 0x05.
    ASSERT_EQ(f.size(), 85u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 77), json);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 77, f.end()),
              (std::vector<uint8_t>{0x4D, 0, 0, 0, 0x39, 0x05, 0, 0}));
}

TEST(FooterTest, CrcIsZlibCrc32OfPayload) {
    auto f = footer_file("hello");
    // crc32("hello") = 907060870
    EXPECT_NE(std::string(f.begin(), f.end()).find("\"crc\":907060870}"), std::string::npos);
}

FileSlice footer_slice(std::vector<uint8_t> b) { return FileSlice(std::move(b)); }

// Each input gets past the checks that refused the ones before it, so the cases pin the order of
// the checks as well as their messages.
TEST(FooterTest, ExtractionRefusesInOrder) {
    // One byte short of the two closing words.
    auto short_file = Footer::extract_footer(footer_slice(std::vector<uint8_t>(7, 0)));
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().kind, IoErrorKind::UnexpectedEof);

    auto bad_magic = Footer::extract_footer(footer_slice(std::vector<uint8_t>(8, 0)));
    ASSERT_FALSE(bad_magic.ok());
    EXPECT_EQ(bad_magic.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(bad_magic.error().message.rfind("Footer magic byte mismatch. ", 0), 0u);

    // 60000 + 8 bytes would fit into 70000, so it is the stated length itself that is refused, not
    // the size of the file.
    std::vector<uint8_t> big(70000, 0);
    common::store_u32_le(60000, big.data() + big.size() - 8);
    common::store_u32_le(1337, big.data() + big.size() - 4);
    auto too_long = Footer::extract_footer(footer_slice(big));
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message.rfind("Footer seems invalid as it suggests a footer len of 60000. ", 0), 0u);

    // The words sit at 92 and 96, the last 8 bytes of 100. A JSON length of 200 needs 200 + 8 =
    // 208 bytes, the number in the message.
    std::vector<uint8_t> hundred(100, 0);
    common::store_u32_le(200, hundred.data() + 92);
    common::store_u32_le(1337, hundred.data() + 96);
    auto shorter = Footer::extract_footer(footer_slice(hundred));
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(shorter.error().message, "File corrupted. The file is smaller than it's footer bytes (len=208).");
}

// Builds a file by hand in the footer layout, so that tests can use JSON the writer would not
// produce. The length word covers the JSON alone, not the payload or the two words.
std::vector<uint8_t> footer_with_json(std::string_view payload, std::string_view json) {
    std::vector<uint8_t> out = dir_bytes(payload);
    out.insert(out.end(), json.begin(), json.end());
    uint8_t w[8];
    common::store_u32_le(static_cast<uint32_t>(json.size()), w);
    common::store_u32_le(1337, w + 4);
    out.insert(out.end(), w, w + 8);
    return out;
}

// The fields are matched by key, so their order is free and the unknown key "x" is skipped along
// with its array. What comes back as the body is the 3 payload bytes without the footer.
TEST(FooterTest, KeysInAnyOrderWithExtraKey) {
    auto r = Footer::extract_footer(footer_slice(footer_with_json(
        "abc", R"({"crc":7,"x":[1,2],"version":{"index_format_version":4,"patch":1,"minor":2,"major":3}})")));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->first.crc, 7u);
    EXPECT_EQ(r->first.version, (Version{3, 2, 1, 4}));
    EXPECT_EQ(r->second.len(), 3u);
}

// The engine writes format 5 and also reads 4; the neighbours 3 and 6 mark both ends of the range.
TEST(FooterTest, CompatibleFormats) {
    for (auto [fmt, ok] : std::vector<std::pair<uint32_t, bool>>{{3, false}, {4, true}, {5, true}, {6, false}}) {
        Footer f{Version{0, 19, 0, fmt}, 0};
        EXPECT_EQ(f.is_compatible(), ok) << fmt;
    }
}

// JSON that breaks off is reported as an early end of file, while complete JSON with a wrong type,
// here a string for the checksum, is invalid data.
TEST(FooterTest, TruncatedJsonIsEofAndMalformedInvalidData) {
    auto trunc = Footer::extract_footer(footer_slice(footer_with_json("", R"({"crc":7,"version":{)")));
    ASSERT_FALSE(trunc.ok());
    EXPECT_EQ(trunc.error().kind, IoErrorKind::UnexpectedEof);
    auto shape = Footer::extract_footer(footer_slice(footer_with_json("", R"({"crc":"7"})")));
    ASSERT_FALSE(shape.ok());
    EXPECT_EQ(shape.error().kind, IoErrorKind::InvalidData);
}

// The refusal comes from the version alone: the footer is well formed, and the file opens far
// enough to report its format 6. The expected text shows that the suggested release 0.21.x is
// taken from the file.
TEST(FooterTest, IncompatibleFooterIsRefusedByTheManagedDirectory) {
    TempDir t;
    auto f = footer_with_json("x", R"({"version":{"major":0,"minor":21,"patch":0,"index_format_version":6},"crc":0})");
    t.write("old.bin", std::string(f.begin(), f.end()));
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    auto r = managed.open_read("old.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OpenReadError::Kind::IncompatibleIndex);
    EXPECT_EQ(r.error().incompatibility.text(),
              "Library version: 5, index version: 6. Change lumidex to a version compatible with index format 6 "
              "(e.g. 0.21.x) and rebuild your project.");
}

// ---- composite files ----

std::vector<uint8_t> composite_body(const std::function<void(CompositeWrite&)>& fill) {
    // Fills a composite file through the managed directory and returns its body. Reading through
    // the same layer strips the footer, so the result ends with the composite table's length word.
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    CompositeWrite w(std::move(managed.open_write("c.idx")).value());
    fill(w);
    EXPECT_TRUE(w.close().ok());
    auto body = std::move(managed.open_read("c.idx")).value();
    auto b = std::move(body.read_bytes()).value();
    // Copied out, as the folder and the directory end with this function.
    return {b.data(), b.data() + b.len()};
}

TEST(CompositeTest, NoSections) {
    auto body = composite_body([](CompositeWrite&) {});
    // The table is the count alone: 0x80 is a zero whose high bit marks the last byte of the
    // number. The length word after it is therefore 1.
    EXPECT_EQ(body, (std::vector<uint8_t>{0x80, 0x01, 0, 0, 0}));
    auto file = std::move(CompositeFile::parse(FileSlice(body))).value();
    EXPECT_FALSE(file.open_read(0).has_value());
}

TEST(CompositeTest, TwoSectionsTable) {
    auto body = composite_body([](CompositeWrite& w) {
        std::vector<uint8_t> ten(10, 0xAA), five(5, 0xBB);
        ASSERT_TRUE(w.for_field(3).write_all(common::Bytes(ten)).ok());
        ASSERT_TRUE(w.for_field(1).write_all(common::Bytes(five)).ok());
        // Its start equals the end of the data, so it gets a table entry with difference 5 but no
        // bytes.
        w.for_field_with_idx(2, 0);  // started, nothing written
    });
    // The sections take 10 + 5 bytes, so the table starts at 15. It holds one count byte and three
    // entries of 6 bytes, 19 in all, which is the 0x13 in the length word.
    std::vector<uint8_t> table(body.begin() + 15, body.end());
    EXPECT_EQ(table, (std::vector<uint8_t>{0x83, 0x80, 3, 0, 0, 0, 0x80, 0x8A, 1, 0, 0, 0, 0x80, 0x85, 2, 0, 0, 0,
                                           0x80, 0x13, 0, 0, 0}));
    auto file = std::move(CompositeFile::parse(FileSlice(body))).value();
    EXPECT_EQ(file.open_read(3)->len(), 10u);
    // Offsets follow the order of writing, not the field numbers: field 1 was written second and
    // so starts at 10.
    EXPECT_EQ(file.open_read(1)->start(), 10u);
    EXPECT_EQ(file.open_read(1)->len(), 5u);
    // An empty section is still found, unlike the address (3, 1), which was never started.
    ASSERT_TRUE(file.open_read(2).has_value());
    EXPECT_EQ(file.open_read(2)->len(), 0u);
    EXPECT_FALSE(file.open_read_with_idx(3, 1).has_value());
}

TEST(CompositeTest, TwoSectionsExactBytesOfTheIssue) {
    auto body = composite_body([](CompositeWrite& w) {
        std::vector<uint8_t> ten(10, 1), five(5, 2);
        ASSERT_TRUE(w.for_field(3).write_all(common::Bytes(ten)).ok());
        ASSERT_TRUE(w.for_field(1).write_all(common::Bytes(five)).ok());
    });
    // With two entries the table is 1 + 2 * 6 = 13 bytes, hence 0x0D. The differences 0x80 and
    // 0x8A are the starts 0 and 10.
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 15, body.end()),
              (std::vector<uint8_t>{0x82, 0x80, 3, 0, 0, 0, 0x80, 0x8A, 1, 0, 0, 0, 0x80, 0x0D, 0, 0, 0}));
}

// The second start throws before anything is recorded; the test relies on the panic arriving as a
// `std::logic_error`.
TEST(CompositeTest, StartingAnAddressTwiceStops) {
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    CompositeWrite w(std::move(managed.open_write("c.idx")).value());
    w.for_field(1);
    EXPECT_THROW(w.for_field(1), std::logic_error);
}

TEST(CompositeTest, DamagedTablesAreRefused) {
    // In the third case 11 bytes less the length word and a table of 7 put the table at 0, so a
    // first section starting at 5 is already past it.
    const std::vector<std::vector<uint8_t>> cases = {
        {1, 2},                                     // shorter than the length word
        {0x80, 0xFF, 0, 0, 0},                      // table longer than the body
        {0x81, 0x85, 1, 0, 0, 0, 0x80, 7, 0, 0, 0},  // section starting past the table
        {0x81, 0x80, 1, 0, 7, 0, 0, 0},             // cut inside the field number
        {0x81, 0x00, 0x01, 0, 0, 0},                // cut inside a VInt
    };
    for (const auto& c : cases) EXPECT_FALSE(CompositeFile::parse(FileSlice(c)).ok());
}

// ---- mmap directory ----

TEST(MmapDirectoryTest, OpenRefusesMissingFolderAndFile) {
    TempDir t;
    auto missing = MmapDirectory::open(t / "nope", std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, OpenDirectoryError::Kind::DoesNotExist);
    // A plain file where a folder is expected has to be told apart from a missing path.
    t.write("file");
    auto file = MmapDirectory::open(t / "file", std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind, OpenDirectoryError::Kind::NotADirectory);
}

TEST(MmapDirectoryTest, OpenReadOfMissingFileNamesRelativePath) {
    TempDir t;
    auto d = dir_open(t);
    auto r = d.open_read("seg.idx");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OpenReadError::Kind::FileDoesNotExist);
    // The error names the path as the caller gave it, without the folder, and that name ends up in
    // the logged text.
    EXPECT_EQ(r.error().path, "seg.idx");
    EXPECT_EQ(LumidexError::from(r.error()).to_string(), "Failed to open file for read: 'FileDoesNotExist(\"seg.idx\")'");
    auto del = d.delete_file("seg.idx");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().kind, DeleteError::Kind::FileDoesNotExist);
    EXPECT_FALSE(*d.exists("seg.idx"));
}

TEST(MmapDirectoryTest, ZeroLengthIsNotMappedAndHandlesShareOneMapping) {
    TempDir t;
    t.write("empty");
    t.write("full", "0123456789");
    auto d = dir_open(t);
    // The empty file still gives a usable handle, of length 0.
    auto e = std::move(d.get_file_handle("empty")).value();
    EXPECT_EQ(e->len(), 0u);
    auto a = std::move(d.get_file_handle("full")).value();
    auto b = std::move(d.get_file_handle("full")).value();
    auto ab = std::move(a->read_bytes(0, 10)).value();
    auto bb = std::move(b->read_bytes(0, 10)).value();
    // Equal addresses prove that both handles read the same mapping; two separate ones could not
    // share an address while both are held.
    EXPECT_EQ(ab.data(), bb.data());
}

// An index that commits for days maps and drops segment files all along:
// what it remembers of them must stay in proportion to what it still maps.
TEST(MmapDirectoryTest, FilesGoneAreNotRememberedForGood) {
    TempDir t;
    auto d = dir_open(t);
    for (int i = 0; i < 500; ++i) t.write("seg" + std::to_string(i), "segment bytes");
    // Each handle is dropped at once and its file deleted through the directory, so nothing may
    // remain remembered.
    for (int i = 0; i < 250; ++i) {
        (void)d.get_file_handle("seg" + std::to_string(i)).value();
        ASSERT_TRUE(d.delete_file("seg" + std::to_string(i)).ok());
    }
    EXPECT_EQ(d.remembered_files(), 0u);
    // Removed behind its back, or only let go of: swept as the cache grows.
    auto kept = std::move(d.get_file_handle("seg499")).value();
    for (int i = 250; i < 499; ++i) {
        (void)d.get_file_handle("seg" + std::to_string(i)).value();
        std::filesystem::remove(t / ("seg" + std::to_string(i)));
    }
    // Removals the directory was not told about are only noticed in a sweep, so a bound is checked
    // here and not zero.
    EXPECT_LE(d.remembered_files(), 64u);
    auto again = std::move(d.get_file_handle("seg499")).value();
    // The file still held must have survived the sweeps: a new handle has to reach the same
    // mapping.
    EXPECT_EQ(std::move(kept->read_bytes(0, 7)).value().data(), std::move(again->read_bytes(0, 7)).value().data());
}

TEST(MmapDirectoryTest, OpenWriteRefusesExistingFile) {
    TempDir t;
    t.write("x", "keep");
    auto d = dir_open(t);
    auto r = d.open_write("x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OpenWriteError::Kind::FileAlreadyExists);
    // The refusal must come before any truncation, so the old content is compared too.
    EXPECT_EQ(dir_file(t / "x"), dir_bytes("keep"));
}

// Counts names that begin with ".tmp": `rfind` with position 0 can match only at the start, and
// the comparison adds 0 or 1.
size_t dir_tmp_files(const TempDir& t) {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(t.root())) n += e.path().filename().string().rfind(".tmp", 0) == 0;
    return n;
}

TEST(MmapDirectoryTest, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    TempDir t;
    t.write("meta.json", "old");
    auto d = dir_open(t);
    ASSERT_TRUE(d.atomic_write("meta.json", common::as_bytes("new")).ok());
    EXPECT_EQ(*d.atomic_read("meta.json"), dir_bytes("new"));
    EXPECT_EQ(dir_tmp_files(t), 0u);
}

// A file layer that notes each step and then does the real work. The note is made before the call,
// so a step that fails is listed too.
struct RecordingLayer : FileLayer {
    RecordingLayer() : FileLayer(vellora::platform::linux_file_system()) {}
    std::vector<std::string> steps;
    bool fail_rename = false;
    IoResult<std::pair<int, fs::path>> create_temp(const fs::path& dir) override {
        steps.push_back("create");
        return FileLayer::create_temp(dir);
    }
    IoResult<void> write_all(int fd, Bytes data, const fs::path& p) override {
        steps.push_back("write");
        return FileLayer::write_all(fd, data, p);
    }
    IoResult<void> sync_file(int fd, const fs::path& p) override {
        steps.push_back("fsync");
        return FileLayer::sync_file(fd, p);
    }
    IoResult<void> rename(const fs::path& a, const fs::path& b) override {
        steps.push_back("rename");
        // Returns without calling the real rename, so the target file stays untouched.
        if (fail_rename) return vellora::err(IoError{IoErrorKind::Other, 0, "refused"});
        return FileLayer::rename(a, b);
    }
    IoResult<void> sync_dir(const fs::path& d) override {
        steps.push_back("sync_dir");
        return FileLayer::sync_dir(d);
    }
};

TEST(MmapDirectoryTest, AtomicWriteOrderAndFailureCleanup) {
    TempDir t;
    t.write("meta.json", "old");
    auto layer = std::make_shared<RecordingLayer>();
    auto d = std::move(MmapDirectory::open(t.root(), layer)).value();
    ASSERT_TRUE(d.atomic_write("meta.json", common::as_bytes("new")).ok());
    // The order is what makes the replacement safe against a crash: the temporary file is complete
    // and synced before the rename puts it in place, and the folder is synced afterwards so that
    // the rename itself lasts.
    EXPECT_EQ(layer->steps, (std::vector<std::string>{"create", "write", "fsync", "rename", "sync_dir"}));
    layer->steps.clear();
    layer->fail_rename = true;
    EXPECT_FALSE(d.atomic_write("meta.json", common::as_bytes("newer")).ok());
    // After the refused rename the earlier content "new" is still there and the temporary file has
    // been removed.
    EXPECT_EQ(dir_file(t / "meta.json"), dir_bytes("new"));
    EXPECT_EQ(dir_tmp_files(t), 0u);
    layer->steps.clear();
    ASSERT_TRUE(d.sync_directory().ok());
    EXPECT_EQ(layer->steps, (std::vector<std::string>{"sync_dir"}));
}

TEST(MmapDirectoryTest, LocksExcludeHandlesAndProcesses) {
    TempDir t;
    auto d = dir_open(t);
    {
        auto first = d.acquire_lock(WRITER_LOCK());
        ASSERT_TRUE(first.ok());
        // The lock excludes a second attempt from the same directory object too, and reports it as
        // busy without waiting.
        auto second = d.acquire_lock(WRITER_LOCK());
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
        // Another process sees it busy too.
        const pid_t pid = fork();
        if (pid == 0) {
            auto child = std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value();
            // The exit status carries the result: 0 when the lock was refused, 1 when the child
            // got it. `_exit` skips destructors and exit handlers, so the child's copies of the
            // parent's guard and the test runner's state are left alone.
            _exit(child.acquire_lock(WRITER_LOCK()).ok() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The guards ended with the block, so the lock is free again.
    EXPECT_TRUE(d.acquire_lock(WRITER_LOCK()).ok());
}

TEST(MmapDirectoryTest, BlockingLockWaitsForTheHolder) {
    TempDir t;
    auto d = dir_open(t);
    // On the heap so that it can be let go in the middle of the test.
    auto held = std::make_unique<LockGuard>(std::move(d.acquire_lock(META_LOCK())).value());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto g = d.acquire_lock(META_LOCK());
        got = g.ok();
    });
    // The waiter is blocked on the lock itself before the holder lets go.
    EXPECT_TRUE(lock_waited_on(t.root() / META_LOCK().filepath));
    // The waiter is known to be blocked by now, so a false value means that it waits, not that its
    // thread has yet to start.
    EXPECT_FALSE(got.load());
    held.reset();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST(MmapDirectoryTest, WatchCallsEveryCallbackOnceOnItsOwnThread) {
    TempDir t;
    t.write("meta.json", "{\n}\n");
    // A hand-driven clock decides when the next poll is due, so the test does not depend on real
    // time.
    auto clock = std::make_shared<vellora::ManualClock>();
    auto d = std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()), clock)).value();
    std::mutex mu;
    std::vector<std::string> threads;
    // Both handles must stay in scope to the end, since a callback is subscribed only while its
    // handle lives. The callbacks run on another thread, which is why `threads` is guarded by
    // `mu`.
    auto h1 = std::move(d.watch([&] {
        std::lock_guard l(mu);
        threads.push_back(vellora::thread::current_name());
    })).value();
    auto h2 = std::move(d.watch([&] {
        std::lock_guard l(mu);
        threads.push_back(vellora::thread::current_name());
    })).value();
    ASSERT_TRUE(dir_wait_for([&] {
        std::lock_guard l(mu);
        return threads.size() >= 1;
    }));
    // A second poll: the checksum has not changed, so nothing more is called.
    clock->await_waiter(clock->steady_now() + std::chrono::milliseconds(500));
    {
        std::lock_guard l(mu);
        // Both were subscribed before the first poll, or the second joins the next change.
        for (auto& n : threads) EXPECT_EQ(n, "watch-callbacks");
    }
    // May be 1 or 2, depending on whether the second callback was in time for the first poll. The
    // later checks compare against this count and not a fixed number.
    const size_t before = [&] {
        std::lock_guard l(mu);
        return threads.size();
    }();
    // Only the line endings change, which the checksum ignores, so the poll after the advance must
    // call nobody.
    t.write("meta.json", "{\r\n}\r\n");
    clock->advance(std::chrono::milliseconds(500));
    clock->await_waiter(clock->steady_now() + std::chrono::milliseconds(500));
    {
        std::lock_guard l(mu);
        EXPECT_EQ(threads.size(), before);
    }
    // Now the content differs, and each of the two callbacks adds one entry.
    t.write("meta.json", "{\n \"a\": 1}\n");
    clock->advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(dir_wait_for([&] {
        std::lock_guard l(mu);
        return threads.size() == before + 2;
    }));
}

TEST(MmapDirectoryTest, ChecksumIgnoresLineEndings) {
    TempDir t;
    auto a = t.write("a", "x\ny\n");
    auto b = t.write("b", "x\r\ny\r\n");
    auto c = t.write("c", "x\ny\nz");
    // The files `a` and `b` differ only in line endings, whereas `c` has a further character after
    // the last line break.
    EXPECT_EQ(*meta_file_checksum(a, *vellora::platform::linux_file_system()), *meta_file_checksum(b, *vellora::platform::linux_file_system()));
    EXPECT_NE(*meta_file_checksum(a, *vellora::platform::linux_file_system()), *meta_file_checksum(c, *vellora::platform::linux_file_system()));
    EXPECT_FALSE(meta_file_checksum(t / "missing", *vellora::platform::linux_file_system()).ok());
}

// Every call the directory makes on the disk goes to the file system it was
// given, so a test double there sees (and can fail) each of them.
TEST(MmapDirectoryTest, EveryFileCallGoesThroughTheGivenFileSystem) {
    TempDir t;
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    auto d = std::move(MmapDirectory::open(t.root(), std::make_shared<FileLayer>(faulty))).value();
    ASSERT_TRUE(d.atomic_write("meta.json", common::as_bytes("{}")).ok());
    auto w = std::move(d.open_write("seg.idx")).value();
    ASSERT_TRUE(w.write_all(common::as_bytes("payload")).ok());
    ASSERT_TRUE(w.terminate().ok());
    ASSERT_TRUE(d.get_file_handle("seg.idx").ok());
    ASSERT_TRUE(d.atomic_read("meta.json").ok());
    EXPECT_TRUE(*d.exists("seg.idx"));
    { auto lock = d.acquire_lock(WRITER_LOCK()); ASSERT_TRUE(lock.ok()); }
    ASSERT_TRUE(d.delete_file("seg.idx").ok());
    ASSERT_TRUE(meta_file_checksum(t / "meta.json", *faulty).ok());
    std::set<std::string> ops;
    // A recorded call begins with the operation's name, followed by a blank and its details.
    // Cutting at the blank and collecting in a set leaves the kinds of operation, however often
    // each was used.
    for (const auto& c : faulty->calls()) ops.insert(c.substr(0, c.find(' ')));
    // An exact comparison, so an operation newly used by the directory has to be added to this
    // list.
    EXPECT_EQ(ops, (std::set<std::string>{"close", "fstat", "fsync", "lock", "map_read_only", "open", "read", "rename",
                                          "stat", "sync_dir", "unlink", "write"}));

    faulty->reset();
    t.write("other.idx", "bytes");
    // Each of the three injected failures has to surface in the result of the matching call: a
    // failed mapping as an I/O error, a failed folder sync as a failed atomic write, and a failed
    // lock call as LockBusy.
    faulty->fail_op("map_read_only", 1);
    auto refused = d.get_file_handle("other.idx");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, OpenReadError::Kind::IoError);
    faulty->fail_op("sync_dir", 1);
    EXPECT_FALSE(d.atomic_write("meta.json", common::as_bytes("{\"a\":1}")).ok());
    faulty->fail_op("lock", 1);
    EXPECT_EQ(d.acquire_lock(WRITER_LOCK()).error().kind, LockError::Kind::LockBusy);
    EXPECT_EQ(faulty->failures(), 3u);
}

// ---- managed directory ----

TEST(ManagedDirectoryTest, FirstWriteRegistersAndSyncsOnce) {
    TempDir t;
    auto layer = std::make_shared<RecordingLayer>();
    auto managed = std::move(ManagedDirectory::wrap(std::move(MmapDirectory::open(t.root(), layer)).value().box_clone())).value();
    auto w = std::move(managed.open_write("abc.idx")).value();
    ASSERT_TRUE(w.write_all(common::as_bytes("payload")).ok());
    ASSERT_TRUE(w.terminate().ok());
    // The name is in the list file as a JSON array closed by a line break.
    EXPECT_EQ(dir_file(t / ".managed.json"), dir_bytes("[\"abc.idx\"]\n"));
    EXPECT_EQ(std::count(layer->steps.begin(), layer->steps.end(), "sync_dir"), 2);  // atomic write + first file
    EXPECT_EQ(*std::move(std::move(managed.open_read("abc.idx")).value().read_bytes()).value().as_slice().data(), 'p');
    // The managed directory hides the footer, so the length is that of "payload".
    EXPECT_EQ(managed.open_read("abc.idx")->len(), 7u);
    // The inner directory shows the whole file: 7 payload bytes, the two closing words of 8 bytes,
    // and the JSON, which makes it strictly longer.
    EXPECT_GT(managed.inner().open_read("abc.idx")->len(), 7u + 8u);
}

// Registering such a name succeeds but has no effect, so the list file is not even created.
TEST(ManagedDirectoryTest, DotNamesAreNeverManaged) {
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    ASSERT_TRUE(managed.register_file_as_managed(".lumidex-writer.lock").ok());
    ASSERT_TRUE(managed.register_file_as_managed(".managed.json").ok());
    EXPECT_TRUE(managed.managed_paths().empty());
    EXPECT_FALSE(fs::exists(t / ".managed.json"));
}

// Blanks and line breaks after the array are accepted, other text is not, and neither are entries
// that are no strings.
TEST(ManagedDirectoryTest, BadListFileFailsTheWrap) {
    for (auto [content, ok] : std::vector<std::pair<std::string, bool>>{
             {"{\"a\":1}\n", false}, {"[\"a\"]  \n\n", true}, {"[\"a\"", false}, {"[1]", false}, {"[] x", false}}) {
        TempDir t;
        t.write(".managed.json", content);
        auto r = ManagedDirectory::wrap(dir_open(t).box_clone());
        EXPECT_EQ(r.ok(), ok) << content;
        if (!ok) {
            EXPECT_EQ(r.error().kind(), LumidexError::Kind::DataCorruption);
            EXPECT_EQ(r.error().data_corruption()->comment.rfind("Managed file cannot be deserialized: ", 0), 0u);
            EXPECT_EQ(*r.error().data_corruption()->filepath, ".managed.json");
            // A list that cannot be read is left as found and not replaced by an empty one.
            EXPECT_EQ(dir_file(t / ".managed.json"), dir_bytes(content));
        }
    }
}

TEST(ManagedDirectoryTest, GarbageCollection) {
    TempDir t;
    auto managed = std::move(ManagedDirectory::wrap(dir_open(t).box_clone())).value();
    for (auto name : {"a.idx", "b.idx", "c.idx", "gone.idx"}) {
        auto w = std::move(managed.open_write(name)).value();
        ASSERT_TRUE(w.terminate().ok());
    }
    // Removed behind the directory's back, so the name stays in the list without a file.
    fs::remove(t / "gone.idx");
    // Nothing to delete: the list file stays as it is.
    const auto mtime = fs::last_write_time(t / ".managed.json");
    // The callback returns the files still in use. All four names are listed, so even the missing
    // "gone.idx" is kept and nothing is rewritten.
    auto none = managed.garbage_collect([] { return std::set<std::string>{"a.idx", "b.idx", "c.idx", "gone.idx"}; });
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->deleted_files.empty());
    EXPECT_EQ(fs::last_write_time(t / ".managed.json"), mtime);

    // c.idx cannot be removed while its folder is read-only... use a folder in its place.
    fs::remove(t / "c.idx");
    // A folder with something in it cannot be removed as a file, which makes the deletion of this
    // name fail.
    fs::create_directory(t / "c.idx");
    t.write("c.idx/inner");
    auto r = managed.garbage_collect([] { return std::set<std::string>{"a.idx"}; });
    ASSERT_TRUE(r.ok());
    // Sorted because the order of deletion is not part of what is tested.
    std::sort(r->deleted_files.begin(), r->deleted_files.end());
    // A file that was already missing counts as deleted, so its name leaves the list as well.
    EXPECT_EQ(r->deleted_files, (std::vector<std::string>{"b.idx", "gone.idx"}));
    EXPECT_EQ(r->failed_to_delete_files, (std::vector<std::string>{"c.idx"}));
    // A name that could not be deleted stays managed, which leaves it for a later collection to
    // try again.
    EXPECT_EQ(managed.managed_paths(), (std::set<std::string>{"a.idx", "c.idx"}));
    EXPECT_EQ(dir_file(t / ".managed.json"), dir_bytes("[\"a.idx\",\"c.idx\"]\n"));
    EXPECT_TRUE(fs::exists(t / "a.idx"));
}

TEST(ManagedDirectoryTest, GarbageCollectionWaitsForTheMetaLock) {
    TempDir t;
    auto d = dir_open(t);
    auto managed = std::move(ManagedDirectory::wrap(d.box_clone())).value();
    auto held = std::make_unique<LockGuard>(std::move(d.acquire_lock(META_LOCK())).value());
    std::atomic<bool> asked{false};
    std::thread gc([&] {
        (void)managed.garbage_collect([&] {
            // Set when the collection asks for the files in use. That must happen only under the
            // meta lock, or the answer could be out of date by the time files are deleted.
            asked = true;
            return std::set<std::string>{};
        });
    });
    // The collection is blocked on the lock itself before the holder lets go.
    EXPECT_TRUE(lock_waited_on(t.root() / META_LOCK().filepath));
    // Still false while the lock is held elsewhere: the collection waits first and asks
    // afterwards.
    EXPECT_FALSE(asked.load());
    held.reset();
    gc.join();
    EXPECT_TRUE(asked.load());
}

}  // namespace
}  // namespace lumidex
