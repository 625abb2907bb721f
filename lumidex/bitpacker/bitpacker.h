// Fixed-width bit streams: value i of width w takes stream bits i*w..(i+1)*w-1,
// least significant first, no header and no padding.
#pragma once

#include <cstdint>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/common/writer.h"

namespace lumidex::bitpacker {

using common::Bytes;
using common::IoResult;

// 0 for 0, the bit length up to 56, and 64 above (never 57..63).
uint8_t compute_num_bits(uint64_t max_value);

class BitPacker {
public:
    // The value must be below 2^num_bits; it is not masked.
    IoResult<void> write(uint64_t value, uint8_t num_bits, common::Writer& out);
    IoResult<void> close(common::Writer& out);

private:
    uint64_t mini_buffer_ = 0;
    uint32_t bits_written_ = 0;
};

class BitUnpacker {
public:
    // Panics on a width of 57..63 or above 64 (a mistake of the calling code).
    explicit BitUnpacker(uint8_t num_bits);
    // For widths read from stored bytes: invalid data instead of a panic.
    static IoResult<BitUnpacker> from_stored(uint8_t num_bits);

    uint8_t num_bits() const { return num_bits_; }
    // Bit addresses are 64-bit; bytes past the end of data read as zero.
    uint64_t get(uint64_t index, Bytes data) const {
        if (num_bits_ == 0) return 0;
        uint64_t addr = index * num_bits_;
        uint64_t byte = addr >> 3;
        unsigned shift = static_cast<unsigned>(addr & 7);
        if (byte + 8 <= data.size()) {
            uint64_t w;
            __builtin_memcpy(&w, data.data() + byte, 8);
            return (le(w) >> shift) & mask_;
        }
        return get_slow(byte, shift, data);
    }

private:
    static uint64_t le(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_bswap64(w);
#else
        return w;
#endif
    }
    uint64_t get_slow(uint64_t byte, unsigned shift, Bytes data) const;
    uint8_t num_bits_;
    uint64_t mask_;
};

}  // namespace lumidex::bitpacker
