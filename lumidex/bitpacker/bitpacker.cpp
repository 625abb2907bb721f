#include "lumidex/bitpacker/bitpacker.h"

#include <cstring>

#include "lumidex/common/binary.h"

namespace lumidex::bitpacker {

uint8_t compute_num_bits(uint64_t v) {
    if (v == 0) return 0;
    uint8_t b = static_cast<uint8_t>(64 - __builtin_clzll(v));
    return b > 56 ? 64 : b;
}

IoResult<void> BitPacker::write(uint64_t value, uint8_t num_bits, common::Writer& out) {
    if (num_bits == 0) return {};
    mini_buffer_ |= value << bits_written_;
    uint32_t count = bits_written_ + num_bits;
    if (count > 64) {
        uint8_t b[8];
        common::store_u64_le(mini_buffer_, b);
        VL_TRY(out.write_all(b, 8));
        mini_buffer_ = value >> (64 - bits_written_);
        bits_written_ = count - 64;
    } else if (count == 64) {
        uint8_t b[8];
        common::store_u64_le(mini_buffer_, b);
        VL_TRY(out.write_all(b, 8));
        mini_buffer_ = 0;
        bits_written_ = 0;
    } else {
        bits_written_ = count;
    }
    return {};
}

IoResult<void> BitPacker::close(common::Writer& out) {
    if (bits_written_ > 0) {
        uint8_t b[8];
        common::store_u64_le(mini_buffer_, b);
        VL_TRY(out.write_all(b, (bits_written_ + 7) / 8));
        mini_buffer_ = 0;
        bits_written_ = 0;
    }
    return {};
}

BitUnpacker::BitUnpacker(uint8_t num_bits) : num_bits_(num_bits) {
    if (!(num_bits <= 7 * 8 || num_bits == 64)) common::panic("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    mask_ = num_bits == 64 ? ~0ULL : (1ULL << num_bits) - 1;
}

IoResult<BitUnpacker> BitUnpacker::from_stored(uint8_t num_bits) {
    if (!(num_bits <= 56 || num_bits == 64))
        return vellora::err(common::invalid_data("invalid bit width " + std::to_string(num_bits)));
    return BitUnpacker(num_bits);
}

uint64_t BitUnpacker::get_slow(uint64_t byte, unsigned shift, Bytes data) const {
    uint8_t buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (byte < data.size()) {
        size_t n = data.size() - static_cast<size_t>(byte);
        std::memcpy(buf, data.data() + byte, n < 8 ? n : 8);
    }
    return (common::load_u64_le(buf) >> shift) & mask_;
}

}  // namespace lumidex::bitpacker
