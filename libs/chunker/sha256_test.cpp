// The SHA instructions' hash against OpenSSL's, one state or two, whatever
// the lengths and the split of the bytes.
#include "libs/chunker/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace vellora::chunker {
namespace {

// Hashes the whole range in one call, so the expected digest cannot depend on how the tests split
// their bytes.
std::array<std::uint8_t, 32> openssl_sha256(const std::uint8_t* p, std::size_t n) {
    std::array<std::uint8_t, 32> d{};
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

TEST(Sha256, AgreesWithOpenSslForEveryLengthAndSplit) {
    if (!Sha256::available()) GTEST_SKIP() << "no SHA instructions on this CPU";
    std::mt19937 g(11);
    std::vector<std::uint8_t> bytes(300000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(g());
    // Padding appends a 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte block
    // while 56 need a second; 119 and 120 are the same edge one block later. Length 0 skips the
    // feeding loop and finishes fresh states.
    for (const std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096, 300000}) {
        // Pieces of 1 and 3 fill a block bit by bit, 64 stays on block edges, 100 straddles them,
        // and 300001 exceeds each length, so everything goes in at once.
        for (const std::size_t piece : {1, 3, 64, 100, 65536, 300001}) {
            if (piece < 64 && n > 4096) continue;
            SCOPED_TRACE(testing::Message() << "n " << n << " piece " << piece);
            Sha256 one, a, b;
            for (std::size_t at = 0; at < n; at += piece) {
                const std::size_t k = std::min(piece, n - at);
                one.update(bytes.data() + at, k);
                Sha256::update_both(a, b, bytes.data() + at, k);
            }
            const auto want = openssl_sha256(bytes.data(), n);
            EXPECT_EQ(one.finish(), want);
            EXPECT_EQ(a.finish(), want);
            EXPECT_EQ(b.finish(), want);
        }
    }
}

// Two states that part ways: one takes more bytes, and is reset and reused.
TEST(Sha256, StatesThatPartWays) {
    if (!Sha256::available()) GTEST_SKIP() << "no SHA instructions on this CPU";
    std::vector<std::uint8_t> bytes(10000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Sha256 a, b;
    // 4096 is 64 whole blocks, so the 33 bytes given to a alone put the two states at different
    // offsets within a block when the next joint call comes.
    Sha256::update_both(a, b, bytes.data(), 4096);
    a.update(bytes.data() + 4096, 33);
    Sha256::update_both(a, b, bytes.data() + 4129, 5000);
    std::vector<std::uint8_t> joined(bytes.begin(), bytes.begin() + 4129);
    joined.insert(joined.end(), bytes.begin() + 4129, bytes.begin() + 9129);
    EXPECT_EQ(a.finish(), openssl_sha256(joined.data(), joined.size()));
    // b never saw bytes 4096 to 4128, so its expected input has that gap closed up.
    std::vector<std::uint8_t> skipped(bytes.begin(), bytes.begin() + 4096);
    skipped.insert(skipped.end(), bytes.begin() + 4129, bytes.begin() + 9129);
    EXPECT_EQ(b.finish(), openssl_sha256(skipped.data(), skipped.size()));
    // finish() has ended the previous message, so the state must be reset before it takes another.
    b.reset();
    b.update(bytes.data(), 10);
    EXPECT_EQ(b.finish(), openssl_sha256(bytes.data(), 10));
}

}  // namespace
}  // namespace vellora::chunker
