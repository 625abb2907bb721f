// Blocks of 128 unsigned 32-bit values in the four-lane layout: value i goes to
// lane i mod 4, each lane packs least significant bits first, and word k of
// lane l is stored little-endian at byte 16*k + 4*l: 16 * b bytes at width b.
// A scalar reference and an SSE2 path give the same bytes; the path is chosen
// once per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumidex/common/io_error.h"

namespace lumidex::bitpacker {

constexpr size_t kBlockLen = 128;

constexpr size_t compressed_block_size(uint8_t num_bits) { return 16 * static_cast<size_t>(num_bits); }

enum class BlockPath { Scalar, Sse2 };

struct BlockPackerOps {
    // Return the number of bytes written or read (16 * num_bits). Values wider
    // than num_bits are cut to it. num_bits must be 0..32.
    size_t (*compress)(const uint32_t* in, uint8_t* out, uint8_t num_bits);
    size_t (*decompress)(const uint8_t* in, uint32_t* out, uint8_t num_bits);
    // Sorted: the packed values are the deltas from `initial` in wrapping u32
    // arithmetic, and decompressing sums them back.
    size_t (*compress_sorted)(uint32_t initial, const uint32_t* in, uint8_t* out, uint8_t num_bits);
    size_t (*decompress_sorted)(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits);
};

const BlockPackerOps& scalar_block_ops();
// Null when the processor (or the build) has no SSE2.
const BlockPackerOps* sse2_block_ops();

class BlockPacker {
public:
    static BlockPath path();

    static uint8_t num_bits(const uint32_t* in);
    static uint8_t num_bits_sorted(uint32_t initial, const uint32_t* in);

    static size_t compress(const uint32_t* in, uint8_t* out, uint8_t num_bits) {
        return ops().compress(in, out, num_bits);
    }
    static size_t decompress(const uint8_t* in, uint32_t* out, uint8_t num_bits) {
        return ops().decompress(in, out, num_bits);
    }
    static size_t compress_sorted(uint32_t initial, const uint32_t* in, uint8_t* out, uint8_t num_bits) {
        return ops().compress_sorted(initial, in, out, num_bits);
    }
    static size_t decompress_sorted(uint32_t initial, const uint8_t* in, uint32_t* out, uint8_t num_bits) {
        return ops().decompress_sorted(initial, in, out, num_bits);
    }

    // For widths and blocks read from stored bytes: a width above 32 is invalid
    // data, fewer than 16 * num_bits bytes an unexpected end of file.
    static common::IoResult<size_t> decompress_checked(common::Bytes in, uint32_t* out, uint8_t num_bits);
    static common::IoResult<size_t> decompress_sorted_checked(uint32_t initial, common::Bytes in, uint32_t* out,
                                                              uint8_t num_bits);

    static const BlockPackerOps& ops();
};

}  // namespace lumidex::bitpacker
