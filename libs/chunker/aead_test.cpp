/*
 * Checks the stored object format by sealing and opening with the code under test and with direct
 * libsodium calls, so a mistake made alike in sealing and opening would still show. The helpers
 * share one fixed key and return whole objects, which the tests then cut, lengthen or alter bit by
 * bit. Later tests drive the same format through the piecewise Sealer, the checked reads and the
 * Reader and Writer paths, looking at what is left in the output after a refusal as well as after
 * success.
 */
#include "libs/chunker/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace vellora::chunker {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 26 lowercase and 6 uppercase letters make exactly the 32 bytes a key must have.
const std::string kSecret = "abcdefghijklmnopqrstuvwxyzABCDEF";
std::span<const std::uint8_t> key() { return {reinterpret_cast<const std::uint8_t*>(kSecret.data()), kSecret.size()}; }

// Takes its own copy, seals that in place and returns it, so the caller's plain bytes stay usable
// for comparison. EXPECT is used because gtest's ASSERT macros need a function returning void.
Bytes sealed(std::uint8_t kind, Bytes plain) {
    EXPECT_TRUE(seal_in_place(kind, key(), plain).ok());
    return plain;
}

TEST(Aead, LayoutSizes) {
    struct Case {
        std::uint8_t kind;
        std::size_t plain, stored;
    };
    // Stored is plain plus 16 for the tag plus the nonce: 10 + 16 + 24 = 50 for kind 3, and 100 +
    // 16 + 12 = 128 for kind 2. Empty content still costs the full trailer.
    for (const Case c : {Case{3, 0, 40}, Case{3, 10, 50}, Case{2, 0, 28}, Case{2, 100, 128}}) {
        SCOPED_TRACE(int(c.kind));
        Bytes b = sealed(c.kind, Bytes(c.plain, 7));
        EXPECT_EQ(b.size(), c.stored);
        ASSERT_TRUE(open_in_place(c.kind, key(), b).ok());
        EXPECT_EQ(b, Bytes(c.plain, 7));
    }
}

TEST(Aead, FreshNonceEverySeal) {
    Bytes a = sealed(3, Bytes(20, 1)), b = sealed(3, Bytes(20, 1));
    // Key and content are equal, so only the nonce can make the objects differ. Both still open,
    // since each carries its own nonce.
    EXPECT_NE(a, b);
    EXPECT_TRUE(open_in_place(3, key(), a).ok());
    EXPECT_TRUE(open_in_place(3, key(), b).ok());
}

TEST(Aead, ShortObjectsAreRefused) {
    // One byte less than the smallest object of each kind, 40 and 28, so the size check must
    // refuse before any offset is computed.
    for (auto [kind, n] : {std::pair<std::uint8_t, std::size_t>{3, 39}, {2, 27}}) {
        Bytes b(n, 0);
        auto r = open_in_place(kind, key(), b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::Aead);
    }
}

TEST(Aead, EverySingleByteChangeIsRefused) {
    for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{3}}) {
        const Bytes good = sealed(kind, Bytes{'h', 'e', 'l', 'l', 'o'});
        // Walks through all three parts: with 5 plain bytes, indexes 0 to 4 are ciphertext, 5 to
        // 20 the tag, and the rest the nonce.
        for (std::size_t i = 0; i < good.size(); ++i) {
            Bytes b = good;
            b[i] ^= 0x01;
            auto r = open_in_place(kind, key(), b);
            ASSERT_FALSE(r.ok()) << "byte " << i;
            EXPECT_EQ(r.error().kind, ErrorKind::Aead);
        }
    }
}

TEST(Aead, WrongKindOrKeyIsRefused) {
    Bytes b = sealed(2, Bytes(64, 3));
    // The 92-byte object is split differently as kind 3: the last 24 bytes count as the nonce and
    // only 52 as ciphertext, so the tag cannot match.
    EXPECT_FALSE(open_in_place(3, key(), b).ok());
    // Differs from the sealing key in its first letter only.
    const std::string other = "bbcdefghijklmnopqrstuvwxyzABCDEF";
    Bytes c = sealed(3, Bytes(64, 3));
    EXPECT_FALSE(open_in_place(3, {reinterpret_cast<const std::uint8_t*>(other.data()), 32}, c).ok());
}

TEST(Aead, KeysOfAnotherLengthAreRefused) {
    // No key at all, and one byte to either side of the right length.
    for (std::size_t n : {0u, 31u, 33u}) {
        const std::string k(n, 'k');
        const std::span<const std::uint8_t> kk(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
        Bytes b(10, 1);
        auto s = seal_in_place(3, kk, b);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().kind, ErrorKind::Aead);
        Bytes c = sealed(3, Bytes(10, 1));
        const Bytes before = c;
        EXPECT_FALSE(open_in_place(3, kk, c).ok());
        // The key is refused before the buffer is touched, so the object must be unchanged byte
        // for byte.
        EXPECT_EQ(c, before);
    }
}

// The test's own libsodium calls, in the combined form (ciphertext then tag).
Bytes own_seal(const Bytes& plain) {
    EXPECT_GE(sodium_init(), 0);
    Bytes nonce(24);
    randombytes_buf(nonce.data(), nonce.size());
    // The combined call writes the tag right behind the ciphertext, so appending the nonce
    // afterwards gives the stored layout.
    Bytes out(plain.size() + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce.data(), key().data());
    out.insert(out.end(), nonce.begin(), nonce.end());
    return out;
}
std::optional<Bytes> own_open(const Bytes& object) {
    EXPECT_GE(sodium_init(), 0);
    // Guards the two unsigned subtractions below; 40 is the tag and nonce together.
    if (object.size() < 40) return std::nullopt;
    // Here n still includes the tag: a 47-byte object gives n = 23 and 7 plain bytes.
    const std::size_t n = object.size() - 24;
    Bytes out(n - 16);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, object.data(), n, nullptr, 0,
                                                   object.data() + n, key().data()) != 0)
        return std::nullopt;
    return out;
}

TEST(Aead, OpensWithIndependentCallsBothWays) {
    // The 0 and 255 show that the content is treated as raw bytes, with no terminator.
    const Bytes plain{'b', 'l', 'o', 'c', 'k', 0, 255};
    auto opened = own_open(sealed(3, plain));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    Bytes theirs = own_seal(plain);
    ASSERT_TRUE(open_in_place(3, key(), theirs).ok());
    EXPECT_EQ(theirs, plain);
}

// Libsodium's own open of an object, for either kind.
std::optional<Bytes> sodium_open(std::uint8_t kind, const Bytes& object) {
    EXPECT_GE(sodium_init(), 0);
    // The sizes are written out instead of taken from nonce_size, so a wrong value there would not
    // be repeated here.
    const std::size_t ns = kind == 2 ? 12 : 24;
    if (object.size() < 16 + ns) return std::nullopt;
    const std::size_t n = object.size() - 16 - ns;
    Bytes out(n);
    const unsigned char* tag = object.data() + n;
    const unsigned char* nonce = tag + 16;
    const int rc = kind == 3 ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, object.data(), n,
                                                                                    tag, nullptr, 0, nonce, key().data())
                             : crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, object.data(), n,
                                                                                   tag, nullptr, 0, nonce, key().data());
    if (rc != 0) return std::nullopt;
    return out;
}

TEST(Aead, SealedInPiecesOpensWithLibsodium) {
    for (const std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{3}}) {
        // ChaCha20 works in 64-byte blocks, so 63, 64 and 65 sit around the block edge. The others
        // are no content, a single byte, and a length spanning many blocks.
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                       std::size_t{65}, std::size_t{300001}}) {
            Bytes plain(size);
            for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + size);
            // Pieces of 7 fall across block edges, so the cipher must carry its position between
            // updates; size + 1 puts everything into one update.
            for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}, size + 1}) {
                SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " size " << size << " piece " << piece);
                // One-byte pieces are left out for the 300001-byte case, which would need as many
                // update calls.
                if (piece == 1 && size > 4096) continue;
                Bytes object = plain;
                auto sealer = Sealer::start(kind, key());
                ASSERT_TRUE(sealer.ok());
                // With size 0 there is no update at all, and finish must still give a valid object
                // of only tag and nonce.
                for (std::size_t at = 0; at < size; at += piece)
                    ASSERT_TRUE(sealer->update(object.data() + at, std::min(piece, size - at)).ok());
                // The trailer goes onto the same vector that was sealed in place, which completes
                // the object.
                ASSERT_TRUE(sealer->finish(object).ok());
                ASSERT_EQ(object.size(), size + 16 + (kind == 2 ? 12 : 24));
                auto opened = sodium_open(kind, object);
                ASSERT_TRUE(opened);
                EXPECT_EQ(*opened, plain);
            }
            // The one-call path must satisfy the same independent opener as the piecewise one.
            auto opened = sodium_open(kind, sealed(kind, plain));
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, plain);
        }
    }
}

// What the uploader sends: the object of exactly the bytes that were cut.
TEST(Aead, ReadCheckedSealedSealsOnlyTheCutBytes) {
    // Longer than two 256 KiB pieces and not a multiple of them, so the read loop also has a
    // partial last piece of 175713 bytes.
    Bytes plain(700001);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string hash = sha256_hex(plain);
    {
        SpanReader r(plain);
        // Filled beforehand to show that old content is replaced, not appended to.
        Bytes out{9, 9};
        auto same = read_checked_sealed(3, r, plain.size(), hash, key(), out);
        ASSERT_TRUE(same.ok() && *same);
        auto opened = sodium_open(3, out);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    Bytes changed = plain;
    // A change in the last byte is seen only after all earlier pieces have been sealed, so this
    // checks that they are discarded too.
    changed[plain.size() - 1] ^= 1;
    Bytes shorter(plain.begin(), plain.end() - 1);
    for (const Bytes* other : {&changed, &shorter}) {
        SpanReader r(*other);
        Bytes out;
        auto same = read_checked_sealed(3, r, plain.size(), hash, key(), out);
        // Other bytes are an answer, not a failure: the result is ok and holds false.
        ASSERT_TRUE(same.ok());
        EXPECT_FALSE(*same);
        EXPECT_TRUE(out.empty());
    }
    Bytes out;
    SpanReader r(plain);
    // A key of 31 bytes, on the other hand, is an error, although the content matches.
    EXPECT_FALSE(read_checked_sealed(3, r, plain.size(), hash, Bytes(31, 1), out).ok());
}

// The check the cut takes stands in for the block's hash: the bytes it was
// taken over are sealed, any other bytes are refused and nothing leaves.
TEST(Aead, ReadCheckedSealedAgainstTheCutsCheck) {
    Bytes plain(700001);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Taken in uneven pieces, as the cut reads.
    PlainMac mac;
    for (std::size_t at = 0; at < plain.size();) {
        // The lengths run 1, 2, 4, 8 and so on up to 262144, then 262141 and the remaining 175714.
        // The tag depends on the byte sequence and not on the cuts, so it must agree with one
        // taken in 256 KiB pieces.
        const std::size_t n = std::min<std::size_t>(plain.size() - at, 1 + at % 262147);
        mac.update(plain.data() + at, n);
        at += n;
    }
    const PlainCheck check = mac.finish();
    {
        SpanReader r(plain);
        Bytes out{9, 9};
        auto same = read_checked_sealed(3, r, plain.size(), check, key(), out);
        ASSERT_TRUE(same.ok() && *same);
        ASSERT_EQ(out.size(), plain.size() + 40);
        auto opened = own_open(out);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    PlainCheck other_key = check;
    other_key.key[0] ^= 1;
    PlainCheck other_tag = check;
    // Flips the top bit of the last tag byte, so a comparison that stopped early would miss it.
    other_tag.tag[15] ^= 0x80;
    Bytes first_changed = plain;
    first_changed[0] ^= 1;
    Bytes last_changed = plain;
    last_changed[plain.size() - 1] ^= 1;
    Bytes shorter(plain.begin(), plain.end() - 1);
    struct Case {
        const char* what;
        // References avoid copying the large buffers; what they refer to is declared above and
        // outlives the loop.
        const Bytes& bytes;
        const PlainCheck& check;
    };
    for (const Case& c : {Case{"first byte", first_changed, check}, Case{"last byte", last_changed, check},
                          Case{"shorter", shorter, check}, Case{"another key", plain, other_key},
                          Case{"another tag", plain, other_tag}}) {
        SCOPED_TRACE(c.what);
        SpanReader r(c.bytes);
        // Not empty at the start, so the check for emptiness below proves that a refusal clears
        // it.
        Bytes out{1};
        auto same = read_checked_sealed(3, r, plain.size(), c.check, key(), out);
        ASSERT_TRUE(same.ok());
        EXPECT_FALSE(*same);
        EXPECT_TRUE(out.empty());
    }
    // Every check is under a key of its own.
    PlainMac again;
    // The same bytes as before, so a different tag can come only from the fresh random key.
    again.update(plain.data(), plain.size());
    const PlainCheck second = again.finish();
    EXPECT_NE(second.key, check.key);
    EXPECT_NE(second.tag, check.tag);
    Bytes out;
    SpanReader r(plain);
    EXPECT_FALSE(read_checked_sealed(3, r, plain.size(), check, Bytes(31, 1), out).ok());
}

TEST(Aead, DecryptReadsExactlyOneObject) {
    const Bytes object = sealed(3, Bytes(100, 9));
    ASSERT_EQ(object.size(), 140u);
    Bytes longer = object;
    // The object's 140 bytes are followed by 60 zeros standing for later data. Given size 100,
    // decrypt must stop after 140, which leaves those 60 unread.
    longer.resize(200, 0);
    SpanReader r(longer);
    Bytes out;
    VectorWriter w(out);
    ASSERT_TRUE(decrypt({3, false}, r, w, 100, key()).ok());
    EXPECT_EQ(out, Bytes(100, 9));
    EXPECT_EQ(r.remaining(), 60u);

    // With one byte missing the reader ends at 139 of 140, which is an Io error, and the writer
    // must have received nothing.
    Bytes cut(object.begin(), object.end() - 1);
    SpanReader r2(cut);
    Bytes out2;
    VectorWriter w2(out2);
    auto e = decrypt({3, false}, r2, w2, 100, key());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Io);
    EXPECT_TRUE(out2.empty());

    SpanReader r3(object);
    Bytes out3;
    VectorWriter w3(out3);
    // Size 0 reads to the reader's end, which works here because the reader holds nothing but the
    // object.
    ASSERT_TRUE(decrypt({3, false}, r3, w3, 0, key()).ok());
    EXPECT_EQ(out3, Bytes(100, 9));
}

TEST(Aead, EncryptSealsWhatTheReaderHolds) {
    const Bytes ten(10, 4);
    SpanReader r(ten);
    Bytes out{1, 2};
    // The size is an upper limit: the reader ends after 10 bytes and those are sealed. The two
    // bytes already in `out` stay in front, giving 2 + 50.
    ASSERT_TRUE(encrypt({3, false}, r, out, 2097152, key()).ok());
    EXPECT_EQ(out.size(), 2u + 50u);
    Bytes object(out.begin() + 2, out.end());
    ASSERT_TRUE(open_in_place(3, key(), object).ok());
    EXPECT_EQ(object, ten);
}

}  // namespace
}  // namespace vellora::chunker
