// What a JPEG's markers say before any pixel is decoded: the frame's coding
// (progressive frames keep every coefficient of the picture in memory), its
// component count, Adobe's colour marker (CMYK from Adobe applications is
// stored inverted) and the number of scans. Shared by the JPEG decoders of the program; also the
// conversion of decoded CMYK to RGB and the bound on pixels a file can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellora::platform {

struct JpegFrame {
    bool found = false;        // a frame header was read
    bool progressive = false;
    int components = 0;
    bool adobe = false;        // an Adobe APP14 marker precedes the scan
    bool arithmetic = false;   // arithmetic rather than Huffman coding
    int scans = 0;             // scans before the end of the image
};

// Encoders write a dozen scans at most; each scan is a pass over the whole
// picture, so a file of thousands of tiny ones costs minutes to decode.
inline constexpr int kJpegMostScans = 500;

JpegFrame read_jpeg_frame(std::span<const std::uint8_t> data);

// With Huffman coding every 8 x 8 block codes at least one bit, so a file
// holds at most 512 pixels a byte. Arithmetic coding codes a flat block in a
// small part of a bit (a flat 12-megapixel picture takes 216 bytes): there
// only the decoding memory limit bounds what a file may claim.
bool jpeg_data_can_fill(std::uint64_t w, std::uint64_t h, std::uint64_t file_size, const JpegFrame& frame);

// Bytes the decoder itself holds per pixel beyond the output: a progressive
// frame keeps two bytes of coefficients per sample of the whole picture.
std::uint64_t jpeg_work_bytes_per_pixel(const JpegFrame& f);

// `n` CMYK pixels (as the codec gives them) to RGB, `out_stride` bytes
// apart (3 or 4; a fourth byte is set to 255). Adobe's files hold
// 255 - ink; the others the ink itself.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* out, std::size_t n, unsigned out_stride, bool inverted);

}  // namespace vellora::platform
