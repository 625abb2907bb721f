/*
 * Computes SHA-256 over a stream with the x86 SHA instructions, for one state or for two fed the
 * same bytes. update passes whole 64-byte blocks to sha_compress and keeps the rest in buf_ for
 * the next call; finish pads that rest and writes out the digest. A digest needs reset first and a
 * machine on which available() returns true, since elsewhere the blocks are not compressed.
 */
#include "libs/chunker/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vellora::chunker {
namespace {

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Lets these functions use the SHA and SSE instructions without building the whole file for such a
// CPU, so they may run only after sha_cpu has returned true.
#define VL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

struct ShaLanes {
    __m128i s0, s1;  // ABEF, CDGH
};

// The round instruction wants the words as ABEF and CDGH, not a to h in memory order. The shuffles
// give CDAB and EFGH, highest word first; the align then takes AB with EF, the blend CD with GH.
VL_SHA_TARGET inline ShaLanes sha_load(const std::uint32_t* h) {
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    s1 = _mm_shuffle_epi32(s1, 0x1B);
    return {_mm_alignr_epi8(tmp, s1, 8), _mm_blend_epi16(s1, tmp, 0xF0)};
}

VL_SHA_TARGET inline void sha_store(const ShaLanes& l, std::uint32_t* h) {
    const __m128i tmp = _mm_shuffle_epi32(l.s0, 0x1B);
    const __m128i s1 = _mm_shuffle_epi32(l.s1, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(tmp, s1, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(s1, tmp, 8));
}

// `Lanes` states, each taking the same 64-byte blocks.
template <int Lanes>
VL_SHA_TARGET void sha_compress(std::uint32_t* const* hs, const std::uint8_t* data, std::size_t blocks) {
    // Reverses the bytes inside each 32-bit word, as SHA-256 reads its message big-endian: bytes
    // 00 01 02 03 become 0x00010203.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    ShaLanes st[Lanes];
    for (int l = 0; l < Lanes; ++l) st[l] = sha_load(hs[l]);
    for (; blocks > 0; --blocks, data += 64) {
        ShaLanes saved[Lanes];
        for (int l = 0; l < Lanes; ++l) saved[l] = st[l];
        // A ring of the last four groups of four message words; group g lives in w[g & 3].
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), mask);
            __m128i msg = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // Does two rounds with the low two words of msg. The result lands in s1 and the old s0
            // takes the other role; the second call below swaps them back, so each group of four
            // rounds ends in the starting layout.
            for (int l = 0; l < Lanes; ++l) st[l].s1 = _mm_sha256rnds2_epu32(st[l].s1, st[l].s0, msg);
            // The next group's words; its slot holds msg1 of the words three groups back.
            if (g >= 3 && g <= 14) {
                // The align picks the words seven places back: for g = 3, which prepares words 16
                // to 19, these are words 9 to 12.
                const __m128i t = _mm_add_epi32(w[(g + 1) & 3], _mm_alignr_epi8(w[g & 3], w[(g - 1) & 3], 4));
                w[(g + 1) & 3] = _mm_sha256msg2_epu32(t, w[g & 3]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            for (int l = 0; l < Lanes; ++l) st[l].s0 = _mm_sha256rnds2_epu32(st[l].s0, st[l].s1, msg);
            // Must follow the align above, which still needs this slot unchanged. It stops at 12
            // because that step prepares group 15, the last one.
            if (g >= 1 && g <= 12) w[(g - 1) & 3] = _mm_sha256msg1_epu32(w[(g - 1) & 3], w[g & 3]);
        }
        for (int l = 0; l < Lanes; ++l) {
            st[l].s0 = _mm_add_epi32(st[l].s0, saved[l].s0);
            st[l].s1 = _mm_add_epi32(st[l].s1, saved[l].s1);
        }
    }
    for (int l = 0; l < Lanes; ++l) sha_store(st[l], hs[l]);
}

bool sha_cpu() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Bits 19 and 9 are SSE4.1 and SSSE3. They are tested before the next query overwrites c; bit
    // 29 of b is then the SHA extension.
    const bool sse = (c & (1u << 19)) && (c & (1u << 9));
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse && (b & (1u << 29));
}
#endif

void compress_one(std::uint32_t* h, const std::uint8_t* data, std::size_t blocks) {
#if defined(__x86_64__)
    std::uint32_t* hs[1] = {h};
    sha_compress<1>(hs, data, blocks);
#else
    (void)h, (void)data, (void)blocks;
#endif
}

}  // namespace

bool Sha256::available() {
#if defined(__x86_64__)
    // The CPU is queried once, on the first call.
    static const bool yes = sha_cpu();
    return yes;
#else
    return false;
#endif
}

void Sha256::reset() {
    std::copy(std::begin(kInit), std::end(kInit), h_);
    buffered_ = 0;
    total_ = 0;
}

void Sha256::update(const std::uint8_t* data, std::size_t n) {
    total_ += n;
    if (buffered_ > 0) {
        const std::size_t take = std::min(n, 64 - buffered_);
        std::memcpy(buf_ + buffered_, data, take);
        buffered_ += take;
        data += take;
        n -= take;
        // Without this return the copy at the end would overwrite the start of a block that is
        // still filling.
        if (buffered_ < 64) return;
        compress_one(h_, buf_, 1);
        buffered_ = 0;
    }
    // Whole blocks are compressed straight from the input. With 60 bytes buffered and 100 given, 4
    // complete the buffer, 64 go through here and 32 are kept.
    if (n >= 64) {
        compress_one(h_, data, n / 64);
        data += n / 64 * 64;
        n %= 64;
    }
    std::memcpy(buf_, data, n);
    buffered_ = n;
}

void Sha256::update_both(Sha256& a, Sha256& b, const std::uint8_t* data, std::size_t n) {
#if defined(__x86_64__)
    // Both states must stand on a block boundary to share blocks. Otherwise, and for the tail,
    // each goes through its own update. sha_compress does not count bytes, so total_ is advanced
    // here.
    if (a.buffered_ == 0 && b.buffered_ == 0 && n >= 64) {
        const std::size_t blocks = n / 64;
        std::uint32_t* hs[2] = {a.h_, b.h_};
        sha_compress<2>(hs, data, blocks);
        a.total_ += blocks * 64;
        b.total_ += blocks * 64;
        data += blocks * 64;
        n -= blocks * 64;
    }
#endif
    a.update(data, n);
    b.update(data, n);
}

std::array<std::uint8_t, 32> Sha256::finish() {
    const std::uint64_t bits = total_ * 8;
    std::uint8_t pad[72] = {0x80};
    // The padding and the 8 length bytes must end on a block boundary: 3 buffered bytes take 53 +
    // 8 and fill one block, while 56 take 64 + 8 and fill two. That second case is the longest and
    // uses all 72 bytes of pad.
    const std::size_t padlen = (buffered_ < 56 ? 56 : 120) - buffered_;
    for (int i = 0; i < 8; ++i) pad[padlen + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    const std::uint64_t keep = total_;
    update(pad, padlen + 8);
    // update counted the padding as message bytes, so the old total is put back. h_ keeps the
    // final state, so a new message needs reset first.
    total_ = keep;
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * k));
    return out;
}

}  // namespace vellora::chunker
