// The parallel cut against the serial one over real files: the same block
// list and the same content hash, whatever the length and block size; and the
// checks it leaves for sealing each block.
#include "vellora_core/blocks/cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vellora_core/fs/hash.h"

namespace vellora::core::blocks {
namespace {

constexpr std::uint64_t kCutMiB = 1048576;

// The same seed gives the same bytes on every run, since the standard fixes mt19937's sequence; a
// failing size can be reproduced from its seed alone. Each byte is the low byte of one 32-bit
// draw.
std::string cut_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// The descriptor belongs to whoever receives it: the cuts and serial_cut close theirs, so the
// tests open the path anew for each cut instead of sharing one descriptor, whose position would
// also be shared.
int cut_open(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

// The serial cut with any block size, the content hash fed from the same reads.
FileCut serial_cut(int fd, std::uint64_t block_size, const chunker::ChunkerOptions& o) {
    fs::util::BlockHasher content;
    chunker::ReadState st{fd, 0, 0, block_size, o.pad_last_block};
    // The checks stay empty here, so comparisons with this cut are of blocks and content_hash
    // only.
    FileCut out;
    while (true) {
        auto c = chunker::read_block(
            st, [&](std::span<const std::uint8_t> b) { content.update(b.data(), b.size()); });
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(c.ok());
        // An empty optional is the end of the file. An error ends the loop too, so the block is
        // not read from a failed result.
        if (!c.ok() || !c->has_value()) break;
        out.blocks.push_back(
            {(*c)->hash, o.descriptor(), (*c)->offset, (*c)->size, (*c)->weak_hash});
    }
    ::close(fd);
    out.content_hash = content.finish_hex();
    return out;
}

TEST(ChunkFileParallel, SameBlocksAndContentHashAsTheSerialCut) {
    test_support::TempDir dir;
    const std::uint64_t two = chunker::kBlockSize;
    const std::uint64_t sizes[] = {
        0, 1, two - 1, two, two + 1, 4 * kCutMiB + 3, 8 * kCutMiB, 7 * two + 12345};
    // 1 MiB divides a 4 MiB content block evenly. With 3 MiB blocks the first content block ends 1
    // MiB into the second block, and one block of 8 MiB + 1 spans more than two content blocks.
    const std::uint64_t block_sizes[] = {two, kCutMiB, 3 * kCutMiB, 8 * kCutMiB + 1, 65537};
    for (const std::uint64_t size : sizes) {
        const std::string bytes = cut_bytes(size, static_cast<unsigned>(size));
        const auto path = dir.write("f" + std::to_string(size), bytes);
        // Taken from the bytes in memory, once per size: neither the block size nor padding may
        // change the content hash, so every cut below must give this value.
        const std::string independent = fs::util::content_hash_of_bytes(bytes);
        for (const std::uint64_t bs : block_sizes) {
            for (const bool pad : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "size " << size << " block " << bs << " pad " << pad);
                const chunker::ChunkerOptions o{3, pad};
                auto got = cut_file_with_block_size(*platform::linux_file_system(), cut_open(path), bs, o);
                ASSERT_TRUE(got.ok());
                const FileCut want = serial_cut(cut_open(path), bs, o);
                EXPECT_EQ(got->blocks, want.blocks);
                EXPECT_EQ(got->content_hash, want.content_hash);
                EXPECT_EQ(got->content_hash, independent);
            }
        }
        // The uploader's form: the media type's block size, as chunk_file cuts.
        auto got = cut_file(*platform::linux_file_system(), cut_open(path), "video/mp4", {3, false});
        // chunk_file gives only the block list, so there is no content hash to compare in this
        // form.
        auto blocks = chunker::chunk_file(cut_open(path), "video/mp4", {3, false});
        ASSERT_TRUE(got.ok() && blocks.ok());
        EXPECT_EQ(got->blocks, *blocks);
    }
}

// Many windows of small blocks, so content blocks run across windows.
TEST(ChunkFileParallel, ContentBlocksAcrossWindows) {
    test_support::TempDir dir;
    const std::uint64_t size = 9 * kCutMiB + 5;
    const auto path = dir.write("f", cut_bytes(size, 7));
    // The file is 9437189 bytes: 2305 blocks of 4096 (the last holds 5 bytes), 144 of 65537 or 10
    // of 1000003. Only 4096 divides 4 MiB; with 65537 the first content block ends 65473 bytes
    // into the 64th block.
    for (const std::uint64_t bs :
         {std::uint64_t{4096}, std::uint64_t{65537}, std::uint64_t{1000003}}) {
        SCOPED_TRACE(bs);
        auto got = cut_file_with_block_size(*platform::linux_file_system(), cut_open(path), bs, {3, false});
        ASSERT_TRUE(got.ok());
        const FileCut want = serial_cut(cut_open(path), bs, {3, false});
        EXPECT_EQ(got->blocks, want.blocks);
        EXPECT_EQ(got->content_hash, want.content_hash);
    }
}

// Python's hashlib reading the file itself: each block's SHA-256 (of the
// block padded with zeros to the block size when asked) and the content hash,
// the SHA-256 of the SHA-256s of the file's 4 MiB pieces.
std::string hashlib_cut(const std::filesystem::path& path, std::uint64_t block_size, bool pad) {
    // Prints one line per block, then the content hash. The length printed is that of the unpadded
    // bytes: a 1-byte file with 65536-byte blocks and padding gives "0 1" and the hash of 65536
    // bytes. An empty file has no block lines, only the final hash.
    const std::string script =
        "import hashlib,sys\n"
        "p,bs,pad=sys.argv[1],int(sys.argv[2]),sys.argv[3]=='1'\n"
        "d=open(p,'rb').read()\n"
        "for o in range(0,len(d),bs):\n"
        "  b=d[o:o+bs]\n"
        "  print(o,len(b),hashlib.sha256(b+bytes(bs-len(b)) if pad else b).hexdigest())\n"
        "outer=hashlib.sha256()\n"
        "for o in range(0,len(d),4194304): outer.update(hashlib.sha256(d[o:o+4194304]).digest())\n"
        "print(outer.hexdigest())\n";
    const std::filesystem::path script_path = path.string() + ".py";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before python3 opens it.
    std::ofstream(script_path) << script;
    const std::string cmd = "python3 '" + script_path.string() + "' '" + path.string() + "' " +
                            std::to_string(block_size) + (pad ? " 1" : " 0");
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    // If python3 could not run, this is empty and the comparison fails, because the caller's text
    // has at least the content hash line.
    return out;
}

TEST(ChunkFileParallel, BlockHashesAndContentHashAsHashlibReadsThem) {
    test_support::TempDir dir;
    const std::uint64_t two = chunker::kBlockSize;
    // With blocks of kBlockSize, 2 * two leaves nothing to pad, 4 * two + 5 ends in a 5-byte
    // block, and 3 * two - 63 needs just 63 zeros.
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, 2 * two, 4 * two + 5, 3 * two - 63}) {
        const auto path = dir.write("f" + std::to_string(size), cut_bytes(size, static_cast<unsigned>(size) + 5));
        for (const std::uint64_t bs : {two, std::uint64_t{65536}, 3 * kCutMiB}) {
            for (const bool pad : {false, true}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " block " << bs << " pad " << pad);
                auto got = cut_file_with_block_size(*platform::linux_file_system(), cut_open(path), bs, {3, pad});
                ASSERT_TRUE(got.ok());
                // Built in the script's exact output format, so one string comparison covers
                // order, offsets, sizes and hashes.
                std::string ours;
                for (const auto& b : got->blocks)
                    ours += std::to_string(b.offset) + " " + std::to_string(b.size) + " " + b.hash + "\n";
                ours += got->content_hash + "\n";
                EXPECT_EQ(ours, hashlib_cut(path, bs, pad));
            }
        }
    }
}

TEST(ChunkFileParallel, CutsFromTheFilePosition) {
    test_support::TempDir dir;
    const auto path = dir.write("f", cut_bytes(2 * chunker::kBlockSize + 9, 3));
    const int a = cut_open(path);
    const int b = cut_open(path);
    // From position 5 there are 2 * kBlockSize + 4 bytes left, so the third block holds 4 bytes
    // and not 9. A positioned read that ignored the starting position would take in the five
    // skipped bytes.
    ASSERT_EQ(::lseek(a, 5, SEEK_SET), 5);
    ASSERT_EQ(::lseek(b, 5, SEEK_SET), 5);
    auto got = cut_file(*platform::linux_file_system(), a, "", {3, false});
    ASSERT_TRUE(got.ok());
    // This matches only if an empty media type is cut by kBlockSize.
    const FileCut want = serial_cut(b, chunker::kBlockSize, {3, false});
    EXPECT_EQ(got->blocks, want.blocks);
    EXPECT_EQ(got->content_hash, want.content_hash);
}

// A pipe has no positions: its short reads still fill whole blocks.
TEST(ChunkFileParallel, PipeIsCutSerially) {
    test_support::TempDir dir;
    const std::string bytes = cut_bytes(chunker::kBlockSize + 5, 11);
    const auto path = dir.write("f", bytes);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A pipe holds a limited amount, so the bytes must be written while the cut reads; writing
    // them all first could block forever. Closing the write end is what gives the reader its end
    // of file.
    std::thread writer([fd = p[1], &bytes] {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(1000, bytes.size() - at);
            if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
        }
        ::close(fd);
    });
    auto got = cut_file(*platform::linux_file_system(), p[0], "", {3, false});
    // Joined before any ASSERT: returning early with a joinable thread would terminate the
    // process, and the thread still refers to bytes.
    writer.join();
    ASSERT_TRUE(got.ok());
    auto want = cut_file(*platform::linux_file_system(), cut_open(path), "", {3, false});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got->blocks, want->blocks);
    EXPECT_EQ(got->content_hash, want->content_hash);
}

// libsodium's own opening of an object under the test's key.
std::optional<std::string> cut_sodium_open(const std::vector<std::uint8_t>& object, const std::string& key) {
    // An object is the ciphertext, its 16-byte tag, then the 24-byte nonce, so 40 bytes is an
    // empty block's object. A 140-byte object has n = 116 and opens to 100 bytes. sodium_init
    // returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0 || object.size() < 40) return std::nullopt;
    const std::size_t n = object.size() - 24;
    std::string out(n - 16, '\0');
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                   object.data(), n, nullptr, 0, object.data() + n,
                                                   reinterpret_cast<const unsigned char*>(key.data())) != 0)
        return std::nullopt;
    return out;
}

// Every way of cutting leaves one check per block: the objects sealed against
// them hold each block's bytes, and a block changed after the cut is refused.
TEST(ChunkFileParallel, ChecksSealTheCutBytesAndRefuseChangedBlocks) {
    test_support::TempDir dir;
    // 32 characters, the key length XChaCha20-Poly1305 requires.
    const std::string key = "0123456789abcdefghijklmnopqrstuv";
    const std::span<const std::uint8_t> key_bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    const std::uint64_t two = chunker::kBlockSize;
    for (const std::uint64_t size : {std::uint64_t{1}, 2 * two, 4 * two + 5}) {
        const std::string bytes = cut_bytes(size, static_cast<unsigned>(size) + 17);
        // Here 0 is not a block size; it selects the pipe branch below.
        for (const std::uint64_t bs : {two, 3 * kCutMiB, std::uint64_t{0}}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " block " << bs);
            const auto path = dir.write("f", bytes);
            Result<FileCut, chunker::Error> got = err(chunker::Error::aead());
            if (bs == 0) {
                // A pipe, cut serially.
                int p[2];
                ASSERT_EQ(::pipe(p), 0);
                std::thread writer([fd = p[1], &bytes] {
                    for (std::size_t at = 0; at < bytes.size();) {
                        const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
                        if (n <= 0) break;
                        at += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                });
                got = cut_file(*platform::linux_file_system(), p[0], "", {3, false});
                writer.join();
            } else {
                got = cut_file_with_block_size(*platform::linux_file_system(), cut_open(path), bs, {3, false});
            }
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(got->checks.size(), got->blocks.size());
            // Opens the path anew on each call, so it seals what the file holds now against the
            // checks taken at the cut. Even for the pipe's cut it reads the file, which has the
            // same bytes.
            auto seal_all = [&]() -> std::vector<bool> {
                std::vector<bool> sealed;
                const int fd = cut_open(path);
                for (std::size_t i = 0; i < got->blocks.size(); ++i) {
                    const auto& b = got->blocks[i];
                    chunker::FdReader reader(*platform::linux_file_system(), fd, b.offset);
                    std::vector<std::uint8_t> object;
                    auto same = chunker::read_checked_sealed(3, reader, b.size, got->checks[i], key_bytes, object);
                    EXPECT_TRUE(same.ok());
                    // An error and a mismatch are told apart: a changed block must come back as a
                    // successful result holding false.
                    sealed.push_back(same.ok() && *same);
                    if (!sealed.back()) {
                        // A refused block must leave no sealed bytes behind.
                        EXPECT_TRUE(object.empty());
                        continue;
                    }
                    // Tag and nonce add 40 bytes, so a 1-byte block gives a 41-byte object.
                    EXPECT_EQ(object.size(), b.size + 16 + 24);
                    EXPECT_EQ(cut_sodium_open(object, key), std::string(bytes, b.offset, b.size));
                }
                ::close(fd);
                return sealed;
            };
            EXPECT_EQ(seal_all(), std::vector<bool>(got->blocks.size(), true));
            // One byte of the last block changed after the cut.
            std::string changed = bytes;
            // XOR with a nonzero mask changes the byte whatever its value, and the length stays
            // the same, so only the contents can cause the refusal.
            changed[size - 1] ^= 0x20;
            dir.write("f", changed);
            std::vector<bool> want(got->blocks.size(), true);
            // Only the last block may be refused: 4 * two + 5 bytes in blocks of two give four
            // true and one false. Each size is at least 1, so there is a last block.
            want.back() = false;
            EXPECT_EQ(seal_all(), want);
        }
    }
}

TEST(ChunkFileParallel, ReadErrorIsTheSerialIoError) {
    test_support::TempDir dir;
    // A directory opens for reading, but reading from it fails, which gives an I/O error without
    // any test double.
    auto got = cut_file(*platform::linux_file_system(), ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), "", {3, false});
    auto want =
        chunker::chunk_file(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), "", {3, false});
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(want.ok());
    EXPECT_EQ(got.error().kind, chunker::ErrorKind::Io);
    EXPECT_EQ(got.error().io, want.error().io);
    EXPECT_EQ(got.error().text(), want.error().text());
}

}  // namespace
}  // namespace vellora::core::blocks
