/*
 * Checks the content hash against an outside Python computation, against values built by hand from
 * block digests, and against the in-memory form fed with the same bytes. The later tests put a
 * fault-injecting file system in place of the real one and require that a failed call comes back
 * as an error and that failed hashes leave the number of open descriptors unchanged. A clean run
 * comes first where calls are failed by number, because it tells how many calls there are to fail.
 * Random input is seeded, so a failure repeats with the same bytes.
 */
#include "vellora_core/fs/hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace vellora::core::fs::util {
namespace {

// The static keeps the file system alive until the program exits, so the returned reference stays
// valid across tests.
platform::FileSystem& disk() {
    static const auto fs = platform::linux_file_system();
    return *fs;
}

// Descriptors this process holds, to see that a failed hash leaks none.
std::size_t open_descriptors() {
    // The directory iterator holds a descriptor of its own while it counts, so the result includes
    // that one too. The tests only compare two such counts, where the extra one cancels out.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// SHA-256 of zero bytes in lower-case hex. An empty file has no blocks, so the outer hash runs
// over no digests and gives this same value.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The reference value, computed by Python's hashlib apart from our code.
std::string python_block_hash(const std::filesystem::path& p) {
    // The script hashes each block of 4194304 bytes, joins the raw digests and hashes the joined
    // bytes. That number must stay equal to kHashBlockSize, or files longer than one block no
    // longer match.
    std::string cmd =
        "python3 -c \"import hashlib,sys\nf=open(sys.argv[1],'rb')\nd=b''\nwhile True:\n b=f.read(4194304)\n if not b: break\n"
        " d+=hashlib.sha256(b).digest()\nprint(hashlib.sha256(d).hexdigest())\" '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    // An empty result never equals a 64-digit hash, so a pipe that cannot be opened shows up as a
    // failed comparison and not as a pass.
    if (!f) return {};
    // Room for 64 hex digits, the newline and the terminating zero.
    char buf[128] = {};
    std::string out;
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
    // bytes everywhere; the cast below keeps the low eight bits of each number.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(ContentHash, MatchesAnIndependentComputation) {
    test_support::TempDir dir;
    const std::size_t B = kHashBlockSize;
    // Sizes around the block edge, and past the size where blocks go to several cores.
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, B - 1, B, B + 1, 2 * B, 3 * B + 17, 9 * B + 5};
    for (std::size_t n : sizes) {
        // The size doubles as the seed, so each file has its own content and can be rebuilt from
        // the size printed on failure.
        std::string data = random_bytes(n, static_cast<unsigned>(n));
        auto p = dir.write("f" + std::to_string(n), data);
        auto h = content_hash(disk(), p);
        // Has to stop the test here, since the lines below dereference the result.
        ASSERT_TRUE(h.ok()) << n;
        EXPECT_EQ(*h, python_block_hash(p)) << n;
        EXPECT_EQ(*h, content_hash_of_bytes(data)) << n;
        EXPECT_EQ(h->size(), 64u);
        EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(ContentHash, EdgesOfTheConstruction) {
    EXPECT_EQ(content_hash_of_bytes(""), kEmptySha);
    test_support::TempDir dir;
    EXPECT_EQ(*content_hash(disk(), dir.write("empty")), kEmptySha);

    // One full block: the hash of that block's digest; one more byte adds a block.
    std::string block(kHashBlockSize, 'x');
    Digest d = sha256(block.data(), block.size());
    // The outer hash is taken even over a single digest, so a one-block file does not simply get
    // the SHA-256 of its content.
    EXPECT_EQ(content_hash_of_bytes(block), to_hex(sha256(d.data(), d.size())));
    std::string plus = block + "y";
    Digest d2 = sha256("y", 1);
    // The raw 32-byte digests are joined in file order, 64 bytes for the two blocks; joining their
    // hex texts would give another value.
    std::string both(reinterpret_cast<const char*>(d.data()), 32);
    both.append(reinterpret_cast<const char*>(d2.data()), 32);
    EXPECT_EQ(content_hash_of_bytes(plus), to_hex(sha256(both.data(), both.size())));

    // Any split of the feed gives the same value.
    BlockHasher h;
    // The step does not divide the block size, so the block edge falls inside a piece. With blocks
    // of 4194304 bytes the fifth piece starts at 4000012 and holds the last 194292 bytes of the
    // first block plus the "y" of the second.
    for (std::size_t i = 0; i < plus.size(); i += 1000003) h.update(std::string_view(plus).substr(i, 1000003));
    EXPECT_EQ(h.finish_hex(), content_hash_of_bytes(plus));
}

TEST(ContentHash, MissingFileIsAnIoError) {
    test_support::TempDir dir;
    EXPECT_FALSE(content_hash(disk(), dir / "nope").ok());
}

TEST(IsSameContent, SizeThenHash) {
    test_support::TempDir dir;
    auto p = dir.write("a.txt", "hello");
    db::Entry e;
    e.name = "a.txt";
    e.size = 5;
    e.content_hash = content_hash_of_bytes("hello");
    EXPECT_TRUE(*is_same_content(disk(), e, p));

    // The size still matches, so only the comparison of hashes can turn the answer to false.
    e.content_hash = content_hash_of_bytes("jello");
    EXPECT_FALSE(*is_same_content(disk(), e, p));

    auto upper = content_hash_of_bytes("hello");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    e.content_hash = upper;
    EXPECT_FALSE(*is_same_content(disk(), e, p));  // stored texts compare exactly

    e.size = 6;  // another size: false without reading, even without permission to read
    std::filesystem::permissions(p, std::filesystem::perms::none);
    EXPECT_FALSE(*is_same_content(disk(), e, p));
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);

    e.size = 5;
    // With equal sizes and no stored hash there is nothing to decide by, and the result is an
    // error instead of false.
    e.content_hash.reset();
    auto r = is_same_content(disk(), e, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::FileError);
    EXPECT_EQ(r.error().text(), "File has no hash: a.txt");

    // The entry still has no hash, yet the error is Io: the missing file is noticed before the
    // missing hash.
    auto missing = is_same_content(disk(), e, dir / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Fails the positioned read that starts at one offset, whichever worker makes it.
class FailReadAt final : public platform::FaultyFileSystem {
public:
    explicit FailReadAt(std::uint64_t offset) : offset_(offset) {}
    platform::FsResult<std::size_t> read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) override {
        // Keyed to the offset because blocks hashed in parallel issue their reads in no fixed
        // order; a call number could hit a different block on each run.
        if (offset == offset_) return err(std::error_code(EIO, std::generic_category()));
        return FaultyFileSystem::read_at(fd, buf, size, offset);
    }

private:
    std::uint64_t offset_;
};

TEST(ContentHashFaults, EachCallOfASmallFileFailedInTurn) {
    test_support::TempDir dir;
    const std::string data = random_bytes(150000, 7);  // three reads of the sequential path and the end
    auto p = dir.write("small", data);
    platform::FaultyFileSystem faulty;
    // The run without faults records how many calls a complete hash makes, and the loop below then
    // fails each of them once.
    ASSERT_EQ(*content_hash(faulty, p), content_hash_of_bytes(data));
    const std::size_t calls = faulty.call_count();
    ASSERT_GE(calls, 5u);  // open, fstat, reads, close
    const std::size_t fds = open_descriptors();
    for (std::size_t n = 1; n <= calls; ++n) {
        // Clears the calls and the fault of the previous round, so that n counts from the start of
        // this hash. Call numbers begin at 1, hence the n - 1 when the list is indexed.
        faulty.reset();
        faulty.fail_call(n, EIO);
        auto h = content_hash(faulty, p);
        ASSERT_FALSE(h.ok()) << faulty.calls()[n - 1];
        EXPECT_EQ(h.error(), std::errc::io_error) << faulty.calls()[n - 1];
        EXPECT_EQ(open_descriptors(), fds) << faulty.calls()[n - 1];
    }
    // The same object hashes correctly again once the fault is gone.
    faulty.reset();
    EXPECT_EQ(*content_hash(faulty, p), content_hash_of_bytes(data));
}

TEST(ContentHashFaults, ALargeFileFailingMidFileReturnsTheIoError) {
    test_support::TempDir dir;
    const std::size_t B = kHashBlockSize;
    const std::string data = random_bytes(2 * B + 100, 11);  // three blocks, hashed on several cores
    auto p = dir.write("large", data);
    const std::size_t fds = open_descriptors();
    // Each block's read, and the read that finds the end of the last one.
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{B}, std::uint64_t{2 * B}, std::uint64_t{2 * B + 100}}) {
        FailReadAt faulty(offset);
        auto h = content_hash(faulty, p);
        // The outer hash needs the digest of every block, so one failed read must fail the whole
        // result, whichever block it belongs to.
        ASSERT_FALSE(h.ok()) << offset;
        EXPECT_EQ(h.error(), std::errc::io_error) << offset;
        EXPECT_EQ(open_descriptors(), fds) << offset;
    }
    // These calls are picked by name, since their position among the parallel reads can vary. A
    // failed close counts as a failed hash even though all the data was read.
    for (const char* op : {"open", "fstat", "close"}) {
        platform::FaultyFileSystem faulty;
        faulty.fail_op(op, 1, EIO);
        auto h = content_hash(faulty, p);
        ASSERT_FALSE(h.ok()) << op;
        EXPECT_EQ(h.error(), std::errc::io_error) << op;
        EXPECT_EQ(open_descriptors(), fds) << op;
    }
    platform::FaultyFileSystem every;
    // Here the reads of all blocks fail, possibly at the same time on several workers, and the
    // caller must still get a single error.
    every.fail_every("read_at", EIO);
    EXPECT_FALSE(content_hash(every, p).ok());
    EXPECT_EQ(*content_hash(disk(), p), content_hash_of_bytes(data));
}

TEST(IsSameContentFaults, AFailedStatOrReadIsAnIoError) {
    test_support::TempDir dir;
    auto p = dir.write("a.txt", "hello");
    db::Entry e;
    e.name = "a.txt";
    e.size = 5;
    e.content_hash = content_hash_of_bytes("hello");
    platform::FaultyFileSystem faulty;
    ASSERT_TRUE(*is_same_content(faulty, e, p));
    const std::size_t calls = faulty.call_count();
    // Whichever call fails, the answer must be an error and never false, which a caller would take
    // for changed content.
    for (std::size_t n = 1; n <= calls; ++n) {
        faulty.reset();
        faulty.fail_call(n, EIO);
        auto r = is_same_content(faulty, e, p);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << n;
    }
}

}  // namespace
}  // namespace vellora::core::fs::util
