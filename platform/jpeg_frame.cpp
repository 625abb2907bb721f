/*
 * Walks a JPEG's markers without decoding, then derives limits and colour handling from what it
 * found. The walk steps from segment to segment by their lengths, but searches byte by byte
 * through scan data, which has no length. Damaged or truncated input ends the walk with the facts
 * gathered so far.
 */
#include "platform/jpeg_frame.h"

#include <cstring>

namespace vellora::platform {

JpegFrame read_jpeg_frame(std::span<const std::uint8_t> d) {
    JpegFrame f;
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return f;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) {
            if (f.scans == 0) return f;
            // Between scans the decoder skips stray bytes up to the next marker.
            const void* next = std::memchr(d.data() + i, 0xFF, d.size() - i);
            if (!next) return f;
            i = std::size_t(static_cast<const std::uint8_t*>(next) - d.data());
            continue;
        }
        const std::uint8_t m = d[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // These markers stand alone and have no length field to read.
        if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            i += 2;
            continue;
        }
        if (m == 0xD9) return f;
        const std::size_t len = (std::size_t(d[i + 2]) << 8) | d[i + 3];
        // The length counts its own two bytes, so less than 2 is invalid.
        if (len < 2 || i + 2 + len > d.size()) return f;
        if (m == 0xDA) {
            // The frame is what the headers before the first scan say; the
            // scans are counted over their coded data, in which a marker is
            // any 0xFF but a stuffed zero, a restart or a fill byte.
            ++f.scans;
            std::size_t k = i + 2 + len;
            for (;;) {
                const void* ff = k < d.size() ? std::memchr(d.data() + k, 0xFF, d.size() - k) : nullptr;
                if (!ff) return f;
                k = std::size_t(static_cast<const std::uint8_t*>(ff) - d.data());
                if (k + 1 >= d.size()) return f;
                const std::uint8_t b = d[k + 1];
                if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
                    k += 2;
                } else if (b == 0xFF) {
                    ++k;
                } else {
                    break;
                }
            }
            // k is at the 0xFF of the next marker, which the outer loop then reads; it may start
            // another scan.
            i = k;
            continue;
        }
        const std::uint8_t* p = d.data() + i + 4;
        const std::size_t n = len - 2;
        if (m == 0xEE && n >= 12 && f.scans == 0 && std::memcmp(p, "Adobe", 5) == 0) f.adobe = true;
        // C4, C8 and CC lie in the same range but are not frame headers.
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && n >= 6 && !f.found && f.scans == 0) {
            f.found = true;
            f.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
            f.arithmetic = m >= 0xC9;
            // One byte of precision and two each of height and width come first, hence n >= 6.
            f.components = p[5];
        }
        i += 2 + len;
    }
    return f;
}

bool jpeg_data_can_fill(std::uint64_t w, std::uint64_t h, std::uint64_t file_size, const JpegFrame& frame) {
    // A 1000 x 1000 Huffman picture needs at least 1954 bytes, since 1953 x 512 is 999936.
    return frame.arithmetic || w * h <= file_size * 512;
}

std::uint64_t jpeg_work_bytes_per_pixel(const JpegFrame& f) {
    if (!f.progressive) return 0;
    // An unknown component count is taken as 4, the larger estimate: 8 bytes a pixel against 6 for
    // three components.
    return 2 * std::uint64_t(f.components > 0 ? f.components : 4);
}

void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* out, std::size_t n, unsigned out_stride, bool inverted) {
    for (std::size_t i = 0; i < n; ++i, cmyk += 4, out += out_stride) {
        unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        // Both kinds are brought to 255 - ink. Values 200 and 128 then give (25600 + 127) / 255 =
        // 100.
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // (255 - ink) x (255 - black) / 255, rounded.
        out[0] = std::uint8_t((c * k + 127) / 255);
        out[1] = std::uint8_t((m * k + 127) / 255);
        out[2] = std::uint8_t((y * k + 127) / 255);
        if (out_stride == 4) out[3] = 255;
    }
}

}  // namespace vellora::platform
