#include "vellora_core/util/color.h"

#include "base/hex.h"

namespace vellora::core::util::color {

Result<Rgb, Error> parse_hex(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() < 6) return err(Error::make(ErrorKind::InvalidColor));
    uint8_t c[3];
    for (int i = 0; i < 3; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return err(Error::make(ErrorKind::InvalidColor));
        c[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return Rgb{c[0], c[1], c[2]};
}

}  // namespace vellora::core::util::color
