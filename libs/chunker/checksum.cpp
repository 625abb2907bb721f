/*
 * Cuts an open file into hashed blocks and compares two such cuts. chunk_file calls read_block
 * until it reports the end, and the ReadState passed between the calls carries the running index
 * and offset. The weak hash and the SHA-256 of a block cover the same bytes, and each block is
 * stamped with the descriptor text of the options it was cut with. parse_descriptor reads that
 * text back, and accepts more spellings than descriptor() writes.
 */
#include "libs/chunker/checksum.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace vellora::chunker {
namespace {

// Fixed: new weak hashes must agree with the ones already stored.
constexpr std::uint32_t kWeakTable[256] = {
    0x12bd9527, 0xf4140cea, 0x987bd6e1, 0x79079850, 0xafbfd539, 0xd350ce0a, 0x82973931, 0x9fc32b9c,
    0x28003b88, 0xc30c13aa, 0x6b678c34, 0x5844ef1d, 0xaa552c18, 0x4a77d3e8, 0xd1f62ea0, 0x6599417c,
    0xfbe30e7a, 0xf9e2d5ee, 0xa1fca42e, 0x41548969, 0x116d5b59, 0xaeda1e1a, 0xc5191c17, 0x54b9a3cb,
    0x727e492a, 0x5c432f91, 0x31a50bce, 0xc2696af6, 0x217c8020, 0x1262aefc, 0xace75924, 0x9876a04f,
    0xaf300bc2, 0x3ffce3f6, 0xd6680fb5, 0xd0b1ced8, 0x6651f842, 0x736fadef, 0xbc2d3429, 0xb03d2904,
    0x7e634ba4, 0xdfd87d8c, 0x7988d63a, 0x4be4d933, 0x6a8d0382, 0x9e132d62, 0x3ee9c95f, 0xfec05b97,
    0x6907ad34, 0x8616cfcc, 0xa6aabf24, 0x8ad1c92e, 0x4f2affc0, 0xb87519db, 0x6576eaf6, 0x15dbe00a,
    0x63e1dd82, 0xa36b6a81, 0xeead99b3, 0xbc6a4309, 0x3478d1a7, 0x2182bcc0, 0xdd50cfce, 0x7cb25580,
    0x73075483, 0x503b7f42, 0x4cd50d63, 0x3f4d94c9, 0x385fcbb7, 0x90daf16c, 0xece10b8e, 0x11c1cb04,
    0x816a899b, 0x69a29d06, 0xfb090b37, 0xf98ef13c, 0x07653435, 0x9f15dc42, 0x3b43abdf, 0x1334283f,
    0x93f3d9af, 0x0cbdfe71, 0xa788a614, 0x4f54d2f0, 0xd4374fc7, 0x70557ce7, 0xf741fce8, 0xe4b6f661,
    0xc630cb98, 0x387a6366, 0x72f428fd, 0x539009db, 0xc53e3810, 0x1e1a52e5, 0x7d6816b0, 0x040f9b81,
    0x9c99c9fb, 0x9f3af3d2, 0x774d1061, 0xd5c840ea, 0x8e1480fe, 0x6ee4023c, 0x2fbda535, 0xd88eff7a,
    0xd8632a2a, 0x43c4e024, 0x3ef27971, 0xc72866fd, 0xe35cc630, 0x46d96220, 0x437a8384, 0xe92caf0c,
    0x6290a47e, 0xa7bb9238, 0x0e1000f9, 0x49e76bdc, 0x3acfb4b8, 0x03582b8e, 0x6ea2de4e, 0x2ec1008d,
    0xfcc8df69, 0x91c2fe0a, 0xb471c7d9, 0x778be812, 0x70d29ad1, 0x76411cbf, 0xc302e81c, 0x4e445194,
    0x22e3aa72, 0xb65762e9, 0xa280db05, 0x827aa70e, 0x4c531a9d, 0x7a60bf4a, 0x8fd95a44, 0x2289aef0,
    0xcd50ddc4, 0x639aae69, 0x5fe85ed6, 0x4ed724ff, 0x00f04f7d, 0x95a5fcb0, 0x88255d15, 0xa603d2c9,
    0xf6956a5b, 0x53ea7f3e, 0xb570f225, 0x2b3be203, 0xa181e40e, 0xc413cdce, 0xa7cb1ebb, 0xcf258b1f,
    0x516eb016, 0xca204586, 0xd1e69894, 0xe85a73d3, 0x7db2d382, 0xae73b463, 0x3598d643, 0x5087c864,
    0xd91f30b6, 0xe1d4d1e7, 0x73b3b337, 0xceac1233, 0x8edf7845, 0xa69c45c9, 0xdb5db3ab, 0x28cfade8,
    0xebfa49e7, 0xcbc2a659, 0x59cce971, 0x959a01af, 0x8ee9aae7, 0xfb2f01c6, 0x5a752836, 0x9ed12981,
    0x618d05b6, 0x93ec12b3, 0x4590c779, 0xed1317a2, 0x03fe5835, 0x7ad3c6f7, 0xd4aad5b5, 0x1a995ed7,
    0x247bfaa4, 0x69c2c799, 0x745fa405, 0xc5b9f239, 0xc3d9aebc, 0xa6f60e0b, 0xdf1e91d7, 0xab8e041c,
    0xee3188c6, 0x37377a9e, 0xc0e1a3bf, 0x19a5a9e4, 0x56cb9556, 0xc4d33d3f, 0xfb1eb03e, 0xf9557057,
    0x1be31d37, 0xd1fa65f1, 0xf518d714, 0x570ac722, 0xf26cf66a, 0x24794d47, 0x8ba2e402, 0x3f5137e6,
    0x35be1453, 0x43350478, 0x9f05ee88, 0x364cf9cf, 0x39a23ee7, 0xa4db8d49, 0xc2ebb3d2, 0xc6fb99d5,
    0xe014dfb0, 0x7156d425, 0xe090a87a, 0x4cc12f78, 0x1b30f503, 0x06694a7a, 0x68198cd1, 0x2f8345bd,
    0x9d79198e, 0xd871943f, 0x22ef6cf4, 0xe81b1c15, 0x067b61d8, 0xfc4ea4f5, 0xfe6dab57, 0x1bf744ba,
    0xa70b6a25, 0xafe6e412, 0xc6c1a05c, 0x8ffbe3ce, 0xc4270af1, 0xf3f36373, 0xc4507dd8, 0x5e6fd1e2,
    0x58cd9739, 0x47d3c5b5, 0xe1d5a343, 0x3d4dea4a, 0x893d91ae, 0xbb2a5e2a, 0x0d57b800, 0x652a7cc9,
    0x6a68ccfd, 0x62529f0b, 0xec5f36d6, 0x766cceda, 0x96ca63ef, 0xa0499838, 0xd9030f59, 0x8185f4d2,
};

// A count of 0 is returned early because the right shift would then be by 32, which is undefined
// for a 32-bit value.
constexpr std::uint32_t rotl(std::uint32_t v, unsigned n) {
    n &= 31;
    return n == 0 ? v : (v << n) | (v >> (32 - n));
}

// A field read as hexadecimal, the whole field.
std::optional<std::uint32_t> hex_field(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    // from_chars stops at the first character that is not a hex digit, so comparing p with the end
    // refuses "2x" and "0x2"; ec refuses values past 32 bits. Leading zeros pass: "02" reads as 2.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string ChunkerOptions::descriptor() const {
    static const char* hex = "0123456789abcdef";
    std::string kind;
    unsigned v = encryption;
    // The low digit comes out first, so each one goes in at the front: 0x1f gives "f", then "1f".
    // Testing after the body makes 0 come out as "0" and not as empty text.
    do {
        kind.insert(kind.begin(), hex[v & 15]);
        v >>= 4;
    } while (v != 0);
    return kind + ":2:2:" + (pad_last_block ? "1" : "0");
}

// Same value as the initializer of ChunkerOptions::encryption, but a separate literal: change both
// together.
std::uint8_t default_encryption() { return 3; }

// Fields are checked from left to right and the first bad one decides the error, so "4:1" fails on
// the encryption. A missing field is reported with an empty payload.
Result<ChunkerOptions, Error> parse_descriptor(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Pushes one field even for empty text, so fields[0] exists below. A trailing colon adds an
    // empty field: "3:" gives "3" and "".
    while (true) {
        const std::size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    ChunkerOptions o;
    auto enc = hex_field(fields[0]);
    if (!enc || (*enc != 2 && *enc != 3))
        return err(Error::unsupported(ErrorKind::UnsupportedEncryption, std::string(fields[0])));
    o.encryption = static_cast<std::uint8_t>(*enc);
    if (fields.size() < 2) return err(Error::unsupported(ErrorKind::UnsupportedWeakChecksum, ""));
    // An empty optional is unequal to 2, so this one test refuses both an unreadable field and a
    // wrong number.
    if (hex_field(fields[1]) != 2u)
        return err(Error::unsupported(ErrorKind::UnsupportedWeakChecksum, std::string(fields[1])));
    if (fields.size() < 3) return err(Error::unsupported(ErrorKind::UnsupportedChecksum, ""));
    if (hex_field(fields[2]) != 2u) return err(Error::unsupported(ErrorKind::UnsupportedChecksum, std::string(fields[2])));
    // Just the exact text "0" turns padding off; a missing field or "00" leaves it on, unlike the
    // false that a default ChunkerOptions starts with. Fields after the fourth are ignored.
    o.pad_last_block = !(fields.size() >= 4 && fields[3] == "0");
    return o;
}

std::uint64_t block_size_for(std::string_view) { return kBlockSize; }

// Empty input gives 0 and a single byte gives its bare table entry. A byte's entry is rotated once
// for each byte after it.
std::uint32_t weak_hash(std::span<const std::uint8_t> bytes) {
    // Only the last 32 bytes reach the result: the window's older bytes cancel out.
    const std::size_t n = bytes.size() < 32 ? bytes.size() : 32;
    std::uint32_t h = 0;
    for (std::size_t i = bytes.size() - n; i < bytes.size(); ++i) h = rotl(h, 1) ^ kWeakTable[bytes[i]];
    return h;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High digit first, and a leading zero is kept: byte 0x0a becomes "0a". The 32 digest
        // bytes give 64 characters.
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// st moves on only when a block is returned. After a failed read the index and offset are
// unchanged, but bytes already read in this call are dropped with buf.
Result<std::optional<Chunk>, Error> read_block(ReadState& st, const BlockBytes& on_bytes) {
    // The vector starts out zeroed, and the padding below relies on it.
    std::vector<std::uint8_t> buf(st.block_size);
    platform::FileSystem& files = st.files ? *st.files : *platform::linux_file_system();
    std::size_t got = 0;
    // A read may return less than asked, so a block ends only when buf is full or a read returns
    // 0. With 2097153 bytes the first call fills buf, the second gets 1 byte and then 0, and the
    // third gets 0 at once.
    while (got < buf.size()) {
        auto r = files.read(st.fd, buf.data() + got, buf.size() - got);
        if (!r.ok()) return err(Error::from_io(r.error()));
        if (*r == 0) break;
        got += *r;
    }
    // Stands before the callback, so on_bytes is not called with an empty span, and a file that
    // ends on a block boundary gets no empty last block.
    if (got == 0) return std::optional<Chunk>();
    if (on_bytes) on_bytes(std::span<const std::uint8_t>(buf.data(), got));
    const std::size_t hashed = st.pad ? buf.size() : got;  // the buffer is zero past `got`
    const std::span<const std::uint8_t> view(buf.data(), hashed);
    // The size stays `got` even when padding is hashed: a padded 10-byte block records 10.
    Chunk c{sha256_hex(view), st.index, st.offset, got, weak_hash(view)};
    st.index += 1;
    st.offset += got;
    return std::optional<Chunk>(std::move(c));
}

// Offsets count from where fd stood on entry, not from the start of the file.
Result<std::vector<LocalBlock>, Error> chunk_file(int fd, std::string_view media_type, const ChunkerOptions& options,
                                                  const BlockBytes& on_bytes) {
    // Closing sits in a destructor so that leaving early on a failed read_block closes fd too.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    const std::string descriptor = options.descriptor();
    ReadState st{fd, 0, 0, block_size_for(media_type), options.pad_last_block};
    std::vector<LocalBlock> out;
    while (true) {
        VL_TRY_ASSIGN(std::optional<Chunk> c, read_block(st, on_bytes));
        if (!c) break;
        out.push_back(LocalBlock{std::move(c->hash), descriptor, c->offset, c->size, c->weak_hash});
    }
    return out;
}

// Blocks are paired by index alone, so a byte inserted at the front shifts the later content and
// can turn every block into a changed one. Old blocks beyond the end of the new list appear in
// neither result.
BlockDiff diff_blocks(std::vector<LocalBlock> old_blocks, std::vector<LocalBlock> new_blocks) {
    BlockDiff d;
    for (std::size_t k = 0; k < new_blocks.size(); ++k) {
        // The bounds test must come first, as it guards the old_blocks[k] accesses. Offset and
        // chunker take no part in the comparison.
        const bool same = k < old_blocks.size() && old_blocks[k].size == new_blocks[k].size &&
                          old_blocks[k].weak_hash == new_blocks[k].weak_hash && old_blocks[k].hash == new_blocks[k].hash;
        (same ? d.unchanged : d.changed).push_back(std::move(new_blocks[k]));
    }
    return d;
}

}  // namespace vellora::chunker
