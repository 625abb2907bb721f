/*
 * Packs blocks of 128 values at a width of 0 to 32 bits and unpacks them, with one table of scalar
 * functions and, where the build has SSE2, one of vector functions for the same layout. The sorted
 * variants pack the differences between neighbours and sum them after unpacking. A caller measures
 * the width with num_bits or num_bits_sorted and then calls the matching compress; the width and
 * the initial value are not written to the output, so the caller must keep them for decompression.
 * The checked entry points test width and length before they go through the same table.
 */
#include "lumidex/bitpacker/block_packer.h"

#include <array>
#include <cstring>
#include <utility>

#include "lumidex/common/binary.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumidex::bitpacker {

namespace {

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. Width 5 gives 31.
uint32_t width_mask(uint8_t b) { return b >= 32 ? 0xFFFFFFFFu : (1u << b) - 1; }

void check_width(uint8_t b) {
    if (b > 32) common::panic("assertion failed: num_bits <= 32");
}

// ---- scalar reference ----

size_t scalar_compress(const uint32_t* in, uint8_t* out, uint8_t b) {
    check_width(b);
    if (b == 0) return 0;
    // Starts at zero because the values are ORed in.
    uint32_t words[32][4] = {};
    const uint32_t mask = width_mask(b);
    for (unsigned l = 0; l < 4; ++l) {
        for (unsigned j = 0; j < 32; ++j) {
            uint32_t v = in[4 * j + l] & mask;
            unsigned p = j * b, k = p / 32, off = p % 32;
            words[k][l] |= v << off;
            // The value straddles two words. At b = 5, j = 6 gives p = 30, so two bits go to word
            // 0 and the upper three to word 1. Here off is above 0, which keeps the shift below
            // 32, and k + 1 stays below b because 32 values of b bits fill exactly b words.
            if (off + b > 32) words[k + 1][l] |= v >> (32 - off);
        }
    }
    for (unsigned k = 0; k < b; ++k)
        for (unsigned l = 0; l < 4; ++l) common::store_u32_le(words[k][l], out + 16 * k + 4 * l);
    return 16 * size_t{b};
}

size_t scalar_decompress(const uint8_t* in, uint32_t* out, uint8_t b) {
    check_width(b);
    if (b == 0) {
        // Width 0 reads no input, but the output must still be filled: the sorted variant sums
        // over it and then yields 128 copies of its initial value.
        std::memset(out, 0, kBlockLen * 4);
        return 0;
    }
    const uint32_t mask = width_mask(b);
    for (unsigned l = 0; l < 4; ++l) {
        for (unsigned j = 0; j < 32; ++j) {
            unsigned p = j * b, k = p / 32, off = p % 32;
            uint32_t v = common::load_u32_le(in + 16 * k + 4 * l) >> off;
            // Brings in the upper bits from the lane's next word, 16 bytes further on. Bits of the
            // following value come along and are cut off by the mask below.
            if (off + b > 32) v |= common::load_u32_le(in + 16 * (k + 1) + 4 * l) << (32 - off);
            out[4 * j + l] = v & mask;
        }
    }
    return 16 * size_t{b};
}

size_t scalar_compress_sorted(uint32_t initial, const uint32_t* in, uint8_t* out, uint8_t b) {
    uint32_t deltas[kBlockLen];
    uint32_t prev = initial;
    for (size_t i = 0; i < kBlockLen; ++i) {
        // Initial 10 and input 12, 15 give the deltas 2, 3. Unsigned subtraction wraps for a
        // falling pair, and the wrapping sum in decompression undoes it at width 32.
        deltas[i] = in[i] - prev;
        prev = in[i];
    }
    return scalar_compress(deltas, out, b);
}

size_t scalar_decompress_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t b) {
    size_t n = scalar_decompress(in, out, b);
    uint32_t acc = initial;
    for (size_t i = 0; i < kBlockLen; ++i) {
        acc += out[i];
        out[i] = acc;
    }
    return n;
}

const BlockPackerOps kScalar{scalar_compress, scalar_decompress, scalar_compress_sorted, scalar_decompress_sorted};

#if defined(__SSE2__)

// ---- SSE2: one instantiation per width, shifts as immediates ----

template <unsigned B, unsigned J>
inline void pack_step(const __m128i* in, __m128i* out, __m128i& acc, __m128i mask) {
    constexpr unsigned p = J * B, k = p / 32, off = p % 32;
    // One register holds four neighbouring inputs, one per lane, so each step places value J of
    // all four lanes at once.
    __m128i v = _mm_loadu_si128(in + J);
    if constexpr (B < 32) v = _mm_and_si128(v, mask);
    if constexpr (off == 0) {
        acc = v;
    } else {
        acc = _mm_or_si128(acc, _mm_slli_epi32(v, off));
    }
    // The word is full and gets stored. If v straddles the boundary, its upper bits become the
    // start of the next word in acc; otherwise the next step has off == 0 and replaces acc.
    if constexpr (off + B >= 32) {
        _mm_storeu_si128(out + k, acc);
        if constexpr (off + B > 32) acc = _mm_srli_epi32(v, 32 - off);
    }
}

template <unsigned B, size_t... J>
inline void pack_all(const __m128i* in, __m128i* out, std::index_sequence<J...>) {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(B >= 32 ? 0xFFFFFFFFu : (1u << B) - 1));
    // acc carries a half-filled word from step to step, so the steps must run in order of J; the
    // comma fold below guarantees that.
    __m128i acc = _mm_setzero_si128();
    (pack_step<B, J>(in, out, acc, mask), ...);
}

template <unsigned B, unsigned J>
inline void unpack_step(const __m128i* in, __m128i* out, __m128i mask) {
    constexpr unsigned p = J * B, k = p / 32, off = p % 32;
    __m128i v = _mm_loadu_si128(in + k);
    if constexpr (off != 0) v = _mm_srli_epi32(v, off);
    if constexpr (off + B > 32) v = _mm_or_si128(v, _mm_slli_epi32(_mm_loadu_si128(in + k + 1), 32 - off));
    // No mask is needed when off + B == 32, since the right shift leaves just B bits, nor at width
    // 32, where every bit belongs to the value.
    if constexpr (off + B < 32 || (off + B > 32 && B < 32)) v = _mm_and_si128(v, mask);
    _mm_storeu_si128(out + J, v);
}

template <unsigned B, size_t... J>
inline void unpack_all(const __m128i* in, __m128i* out, std::index_sequence<J...>) {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(B >= 32 ? 0xFFFFFFFFu : (1u << B) - 1));
    (unpack_step<B, J>(in, out, mask), ...);
}

template <unsigned B>
void sse_pack_w(const uint32_t* in, uint8_t* out) {
    pack_all<B>(reinterpret_cast<const __m128i*>(in), reinterpret_cast<__m128i*>(out), std::make_index_sequence<32>{});
}

template <unsigned B>
void sse_unpack_w(const uint8_t* in, uint32_t* out) {
    unpack_all<B>(reinterpret_cast<const __m128i*>(in), reinterpret_cast<__m128i*>(out),
                  std::make_index_sequence<32>{});
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);

template <size_t... B>
constexpr std::array<PackFn, sizeof...(B)> pack_table(std::index_sequence<B...>) {
    // Entry i serves width i + 1. Width 0 has no entry, which is why callers return early for it
    // and index with b - 1.
    return {&sse_pack_w<static_cast<unsigned>(B + 1)>...};
}
template <size_t... B>
constexpr std::array<UnpackFn, sizeof...(B)> unpack_table(std::index_sequence<B...>) {
    return {&sse_unpack_w<static_cast<unsigned>(B + 1)>...};
}

constexpr auto kPack = pack_table(std::make_index_sequence<32>{});
constexpr auto kUnpack = unpack_table(std::make_index_sequence<32>{});

size_t sse_compress(const uint32_t* in, uint8_t* out, uint8_t b) {
    check_width(b);
    if (b == 0) return 0;
    kPack[b - 1](in, out);
    return 16 * size_t{b};
}

size_t sse_decompress(const uint8_t* in, uint32_t* out, uint8_t b) {
    check_width(b);
    if (b == 0) {
        std::memset(out, 0, kBlockLen * 4);
        return 0;
    }
    kUnpack[b - 1](in, out);
    return 16 * size_t{b};
}

size_t sse_compress_sorted(uint32_t initial, const uint32_t* in, uint8_t* out, uint8_t b) {
    alignas(16) uint32_t deltas[kBlockLen];
    __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
    for (size_t j = 0; j < kBlockLen / 4; ++j) {
        __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + j);
        // Builds each lane's predecessor: cur moved up one lane, with the last lane of prev in
        // lane 0. Initial 10 and cur {12, 15, 15, 20} give {10, 12, 15, 15}, so the deltas are {2,
        // 3, 0, 5}.
        __m128i before = _mm_or_si128(_mm_slli_si128(cur, 4), _mm_srli_si128(prev, 12));
        _mm_store_si128(reinterpret_cast<__m128i*>(deltas) + j, _mm_sub_epi32(cur, before));
        prev = cur;
    }
    return sse_compress(deltas, out, b);
}

size_t sse_decompress_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t b) {
    size_t n = sse_decompress(in, out, b);
    __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
    for (size_t j = 0; j < kBlockLen / 4; ++j) {
        __m128i* p = reinterpret_cast<__m128i*>(out) + j;
        __m128i x = _mm_loadu_si128(p);
        // Prefix sum in two steps: {a, b, c, d} becomes {a, a+b, b+c, c+d}, then {a, a+b, a+b+c,
        // a+b+c+d}. Adding prev continues from the group before.
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, prev);
        _mm_storeu_si128(p, x);
        // Copies the last lane, the running total, to all four lanes for the next group.
        prev = _mm_shuffle_epi32(x, 0xFF);
    }
    return n;
}

const BlockPackerOps kSse2{sse_compress, sse_decompress, sse_compress_sorted, sse_decompress_sorted};

#endif

const BlockPackerOps* choose() {
#if defined(__SSE2__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) return &kSse2;
#endif
    return &kScalar;
}

const BlockPackerOps* const kChosen = choose();

}  // namespace

const BlockPackerOps& scalar_block_ops() { return kScalar; }

const BlockPackerOps* sse2_block_ops() {
#if defined(__SSE2__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") ? &kSse2 : nullptr;
#else
    return nullptr;
#endif
}

const BlockPackerOps& BlockPacker::ops() {
    // Chosen once; a call during static initialisation of another unit falls
    // back to a fresh choice.
    return kChosen ? *kChosen : *choose();
}

// Compares table addresses; whatever is not kScalar counts as Sse2, so a further table would need
// its own case here.
BlockPath BlockPacker::path() { return &ops() == &kScalar ? BlockPath::Scalar : BlockPath::Sse2; }

uint8_t BlockPacker::num_bits(const uint32_t* in) {
    uint32_t acc = 0;
    // The OR has the same highest set bit as the largest value: 1, 4 and 9 give 13, hence 4 bits.
    // Zero is handled apart because __builtin_clz(0) is undefined.
    for (size_t i = 0; i < kBlockLen; ++i) acc |= in[i];
    return acc == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(acc));
}

uint8_t BlockPacker::num_bits_sorted(uint32_t initial, const uint32_t* in) {
    uint32_t acc = 0, prev = initial;
    for (size_t i = 0; i < kBlockLen; ++i) {
        // Must form the same deltas as compress_sorted, from the same initial value, or the width
        // would not fit. A falling pair such as 5, 3 wraps to 0xFFFFFFFE and asks for 32 bits.
        acc |= in[i] - prev;
        prev = in[i];
    }
    return acc == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(acc));
}

namespace {

common::IoResult<void> check_stored(common::Bytes in, uint8_t b) {
    // The width is checked first because the needed length is computed from it. Input longer than
    // the block is accepted, and the returned byte count tells the caller where the next data
    // starts.
    if (b > 32) return vellora::err(common::invalid_data("invalid block bit width " + std::to_string(b)));
    if (in.size() < compressed_block_size(b)) return vellora::err(common::unexpected_eof());
    return {};
}

}  // namespace

common::IoResult<size_t> BlockPacker::decompress_checked(common::Bytes in, uint32_t* out, uint8_t b) {
    VL_TRY(check_stored(in, b));
    return decompress(in.data(), out, b);
}

common::IoResult<size_t> BlockPacker::decompress_sorted_checked(uint32_t initial, common::Bytes in, uint32_t* out,
                                                                uint8_t b) {
    VL_TRY(check_stored(in, b));
    return decompress_sorted(initial, in.data(), out, b);
}

}  // namespace lumidex::bitpacker
