/*
 * Checks the descriptor text, the hashes, the block cut and the block comparison against fixed
 * values and small inputs. The cutting tests share a fixture that makes a directory per test and
 * hands out a read descriptor on a file of a chosen length. chunk_file closes the descriptor it is
 * given, so its tests do not, while tests that call read_block directly close it themselves.
 */
#include "libs/chunker/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/chunker/aead.h"
#include "platform/file_system.h"

namespace vellora::chunker {
namespace {

// Four table entries, read off the fixed table by hand.
constexpr std::uint32_t kT0 = 0x12bd9527, kT97 = 0x9f3af3d2, kT98 = 0x774d1061, kT255 = 0x8185f4d2;

std::uint32_t rotl1(std::uint32_t v) { return (v << 1) | (v >> 31); }

// Accepted rows are compared through options, refused rows through kind and payload; the other
// members of a row are filler.
struct DescriptorCase {
    const char* text;
    bool ok;
    ChunkerOptions options;
    ErrorKind kind;
    const char* payload;
};

TEST(Descriptor, ReadsAndRefusesAsTheTableSays) {
    const DescriptorCase cases[] = {
        {"3:2:2:0", true, {3, false}, {}, ""},
        {"3:2:2", true, {3, true}, {}, ""},
        {"2:2:2:1", true, {2, true}, {}, ""},
        {"3:2:2:00", true, {3, true}, {}, ""},
        {"3:2:2:0:9", true, {3, false}, {}, ""},
        {"4:2:2:0", false, {}, ErrorKind::UnsupportedEncryption, "4"},
        {"x:2:2:0", false, {}, ErrorKind::UnsupportedEncryption, "x"},
        {"3:1:2:0", false, {}, ErrorKind::UnsupportedWeakChecksum, "1"},
        {"3", false, {}, ErrorKind::UnsupportedWeakChecksum, ""},
        {"3:2", false, {}, ErrorKind::UnsupportedChecksum, ""},
        {"3:2:5:0", false, {}, ErrorKind::UnsupportedChecksum, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_descriptor(c.text);
        // An ASSERT, since the branches below read either the value or the error, and the wrong
        // one may not be there. A mismatch ends the test and skips the remaining rows.
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.options);
        } else {
            EXPECT_EQ(r.error().kind, c.kind);
            EXPECT_EQ(r.error().payload, c.payload);
        }
    }
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((ChunkerOptions{3, false}).descriptor(), "3:2:2:0");
    EXPECT_EQ((ChunkerOptions{2, true}).descriptor(), "2:2:2:1");
    EXPECT_EQ(parse_descriptor("4:2:2:0").error().text(), "Unsupported encryption: 4");
}

TEST(WeakHash, ShortInputsFollowTheTable) {
    using B = std::vector<std::uint8_t>;
    EXPECT_EQ(weak_hash(B{}), 0u);
    EXPECT_EQ(weak_hash(B{0}), kT0);
    EXPECT_EQ(weak_hash(B{255}), kT255);
    // Worked through: 0x9f3af3d2 rotated by one is 0x3e75e7a5, and XOR with 0x774d1061 gives
    // 0x4938f7c4.
    EXPECT_EQ(weak_hash(B{'a', 'b'}), rotl1(kT97) ^ kT98);
    // One step further: 0x4938f7c4 rotates to 0x9271ef88, and XOR with 0x9f3af3d2 gives
    // 0x0d4b1c5a.
    EXPECT_EQ(weak_hash(B{'a', 'b', 'a'}), rotl1(rotl1(kT97) ^ kT98) ^ kT97);
}

TEST(WeakHash, OnlyTheLast32BytesCount) {
    std::vector<std::uint8_t> a(100), b(100);
    for (int i = 0; i < 100; ++i) a[i] = static_cast<std::uint8_t>(i * 7), b[i] = static_cast<std::uint8_t>(i * 7);
    // Replaces all bytes before the last 32 (100 - 68). Each of them really differs: i * 7 and 255
    // - i could agree modulo 256 only if 8 * i were 255 there, and 8 * i is even.
    for (int i = 0; i < 68; ++i) b[i] = static_cast<std::uint8_t>(255 - i);
    EXPECT_EQ(weak_hash(a), weak_hash(b));
    // The byte goes from 220 to 221 and so picks another table entry.
    b[68] ^= 1;  // the 32nd byte from the end
    EXPECT_NE(weak_hash(a), weak_hash(b));
    // The rolling definition (rotate, add the new byte, drop the one 32 back) agrees.
    auto T = [](std::uint8_t x) { return weak_hash(std::vector<std::uint8_t>{x}); };
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        h = rotl1(h);
        // From i = 32 on, the byte leaving the window has been rotated 32 times, which is no
        // rotation at all, so XOR with its plain entry removes it. At i = 32 that byte is a[0].
        h ^= i < 32 ? T(a[i]) : T(a[i - 32]) ^ T(a[i]);
    }
    EXPECT_EQ(h, weak_hash(a));
}

TEST(Sha256Hex, LowercaseHex) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ChunkFile : public ::testing::Test {
protected:
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("vl-chunk-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Each call rewrites the same path "f", so a test should be done with one file's content
    // before it asks for the next. The caller owns the returned descriptor.
    int file_of(std::size_t n, char fill = 'x') {
        const auto p = dir / "f";
        // The stream is a temporary, destroyed at the end of this statement; that flushes the
        // content before open runs.
        std::ofstream(p, std::ios::binary) << std::string(n, fill);
        return ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    }
};

TEST_F(ChunkFile, BlockSizesAtTheBoundary) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    };
    // The third row ends exactly on the boundary and must not gain an empty second block; the
    // fourth spills one byte into a block at offset 2097152.
    const Case cases[] = {
        {0, {}},
        {10, {{0, 10}}},
        {2097152, {{0, 2097152}}},
        {2097153, {{0, 2097152}, {2097152, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto r = chunk_file(file_of(c.size), "video/mp4", {3, false});
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), c.blocks.size());
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ((*r)[i].offset, c.blocks[i].first);
            EXPECT_EQ((*r)[i].size, c.blocks[i].second);
            EXPECT_EQ((*r)[i].chunker, "3:2:2:0");
        }
    }
}

TEST_F(ChunkFile, ReadBlockCountsIndexes) {
    ReadState st{file_of(2097153), 0, 0, kBlockSize, false};
    auto a = read_block(st);
    auto b = read_block(st);
    auto c = read_block(st);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ((*a)->index, 0u);
    EXPECT_EQ((*b)->index, 1u);
    EXPECT_EQ((*b)->offset, 2097152u);
    // The end of the file is a success without a block, not an error.
    EXPECT_FALSE(c->has_value());
    ::close(st.fd);
}

TEST_F(ChunkFile, BlocksAndSealedPiecesAreReadAndWrittenThroughTheGivenFileSystem) {
    vellora::platform::FaultyFileSystem faulty;
    ReadState st{file_of(10), 0, 0, kBlockSize, false, &faulty};
    faulty.fail_every("read", EIO);
    EXPECT_FALSE(read_block(st).ok());
    // The failed read took nothing from the file, so the next call still finds all 10 bytes. The
    // count of 2 below also needs this reset to clear the earlier call.
    faulty.reset();
    auto block = read_block(st);
    ASSERT_TRUE(block.ok() && block->has_value());
    EXPECT_EQ((*block)->size, 10u);
    EXPECT_EQ(faulty.call_count(), 2u);  // the block, then the end of the file
    FdReader reader(faulty, st.fd, 4);
    std::uint8_t buf[16];
    // 10 - 4 = 6 bytes are expected although read_block has left the descriptor at the end of the
    // file, so its current position must not matter here.
    EXPECT_EQ(reader.read(buf, sizeof buf).value(), 6u);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    FdWriter writer(faulty, out, 3);
    faulty.fail_every("write_at", ENOSPC);
    EXPECT_EQ(writer.write_all(buf, 6).error(), std::errc::no_space_on_device);
    faulty.reset();
    ASSERT_TRUE(writer.write_all(buf, 6).ok());
    // Six bytes written from offset 3 end at 9; the failed attempt before must not have moved the
    // place of the second one.
    EXPECT_EQ(std::filesystem::file_size(dir / "out"), 9u);
    EXPECT_EQ(faulty.calls().size(), 1u);
    ::close(out);
    ::close(st.fd);
}

TEST_F(ChunkFile, PaddingCoversTheLastBlockOnly) {
    std::vector<std::uint8_t> padded(kBlockSize, 0);
    std::fill_n(padded.begin(), 10, 'x');
    const std::vector<std::uint8_t> plain(10, 'x');
    auto on = chunk_file(file_of(10), "", {3, true});
    auto off = chunk_file(file_of(10), "", {3, false});
    ASSERT_TRUE(on.ok() && off.ok());
    EXPECT_EQ((*on)[0].size, 10u);
    // The hash covers the 10 bytes and 2097142 zeros, while the size above stays 10.
    EXPECT_EQ((*on)[0].hash, sha256_hex(padded));
    EXPECT_EQ((*on)[0].weak_hash, weak_hash(padded));
    EXPECT_EQ((*on)[0].chunker, "3:2:2:1");
    EXPECT_EQ((*off)[0].hash, sha256_hex(plain));
    EXPECT_EQ((*off)[0].weak_hash, weak_hash(plain));
}

TEST_F(ChunkFile, ShortReadsStillFillWholeBlocks) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The writer needs its own thread: a pipe normally holds far less than 2 MiB, so writing
    // everything first would block. It closes its end when done, or the reader would never see the
    // end.
    std::thread writer([fd = p[1]] {
        const std::string filler(1000, 'q');
        std::size_t left = 2097152 + 5;
        while (left > 0) {
            const std::size_t n = std::min(left, filler.size());
            if (::write(fd, filler.data(), n) != static_cast<ssize_t>(n)) break;
            left -= n;
        }
        ::close(fd);
    });
    auto r = chunk_file(p[0], "", {3, false});
    // Joined before the ASSERTs, because these return from the test on failure and destroying a
    // thread that is still joinable terminates the process.
    writer.join();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].size, 2097152u);
    EXPECT_EQ((*r)[1].size, 5u);
}

TEST_F(ChunkFile, SeesEveryPlainByteOnce) {
    std::uint64_t seen = 0;
    auto r = chunk_file(file_of(2097153), "", {3, true}, [&](std::span<const std::uint8_t> b) { seen += b.size(); });
    ASSERT_TRUE(r.ok());
    // Padding is on, yet the count is the file's 2097153 bytes and not two full blocks of 4194304.
    EXPECT_EQ(seen, 2097153u);
}

TEST_F(ChunkFile, ReadErrorIsIo) {
    // Linux lets a directory be opened for reading but fails the read itself with EISDIR, which
    // gives a read error without a fake file system.
    auto r = chunk_file(::open(dir.c_str(), O_RDONLY | O_DIRECTORY), "", {3, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// The parameters are not in the member order of LocalBlock, which puts offset before size and the
// weak hash last.
LocalBlock lb(const char* hash, std::uint64_t size, std::uint32_t weak, std::uint64_t offset = 0) {
    return {hash, "3:2:2:0", offset, size, weak};
}

TEST(DiffBlocks, ByPositionSizeAndBothHashes) {
    struct Case {
        const char* name;
        std::vector<LocalBlock> old_blocks, new_blocks;
        std::size_t unchanged, changed;
    };
    const Case cases[] = {
        {"empty old", {}, {lb("a", 1, 1), lb("b", 1, 1)}, 0, 2},
        {"old longer", {lb("a", 1, 1), lb("b", 1, 1), lb("c", 1, 1)}, {lb("a", 1, 1)}, 1, 0},
        {"same hash other size", {lb("a", 1, 1)}, {lb("a", 2, 1)}, 0, 1},
        {"other weak", {lb("a", 1, 1)}, {lb("a", 1, 2)}, 0, 1},
        {"offset ignored", {lb("a", 1, 1, 0)}, {lb("a", 1, 1, 7)}, 1, 0},
        {"grown", {lb("a", 1, 1)}, {lb("a", 1, 1), lb("b", 1, 1)}, 1, 1},
    };
    // In each row the two counts add up to the number of new blocks. "old longer" therefore gives
    // 1 and 0: its two surplus old blocks are not counted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = diff_blocks(c.old_blocks, c.new_blocks);
        EXPECT_EQ(d.unchanged.size(), c.unchanged);
        EXPECT_EQ(d.changed.size(), c.changed);
    }
}

}  // namespace
}  // namespace vellora::chunker
