// Writers of small media files for tests, fuzz seeds and benchmarks, laid out
// as the readers expect them. Raster formats come from the codecs' writers or
// ImageMagick's convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellora::media::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(const std::string& s);
std::string base64(const Bytes& b);

// w x h RGBA pixels filled by a small pattern (or one colour).
Bytes pattern_rgba(std::uint32_t w, std::uint32_t h);
Bytes solid_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

Bytes png(std::uint32_t w, std::uint32_t h, const Bytes& rgba);
Bytes jpeg(std::uint32_t w, std::uint32_t h, const Bytes& rgba, int quality = 90);
// A JPEG with an EXIF orientation tag.
Bytes jpeg_with_orientation(std::uint32_t w, std::uint32_t h, int orientation);
Bytes webp(std::uint32_t w, std::uint32_t h, const Bytes& rgba, bool lossless = true);
// Frames of w x h, each one colour; the first frame is red.
Bytes webp_animated(std::uint32_t w, std::uint32_t h, int frames);
// A two-frame animation on a cw x ch canvas whose first frame is the fw x fh
// RGBA picture `rgba` at (x, y) (even offsets), lossless or lossy; the second
// frame is the same picture at (0, 0), blended.
Bytes webp_animation(std::uint32_t cw, std::uint32_t ch, std::uint32_t fw, std::uint32_t fh, const Bytes& rgba,
                     std::uint32_t x, std::uint32_t y, bool lossless);
// ImageMagick: the PNG of `rgba` converted to `format` ("gif", "bmp", "ico", "ppm", "tiff", "hdr", "psd", ...).
Bytes convert(std::uint32_t w, std::uint32_t h, const Bytes& rgba, const std::string& format,
              const std::string& extra_args = "");
bool have_convert();
// OpenEXR through its own writer: w x h RGBA floats (alpha kept when `alpha`).
Bytes exr(std::uint32_t w, std::uint32_t h, const std::vector<float>& rgba, bool alpha = true);

// PSD writer.
struct PsdResource {
    std::uint16_t id;
    std::string name;
    Bytes data;
};
Bytes psd_thumbnail_resource(std::uint32_t format, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                             const Bytes& payload);
struct Psd {
    std::uint16_t version = 1;
    std::uint16_t channels = 3;
    std::uint32_t width = 1, height = 1;
    std::uint16_t depth = 8;
    std::uint16_t mode = 3;
    Bytes mode_data;
    std::vector<PsdResource> resources;
    std::uint16_t compression = 0;  // 0 raw, 1 RLE, 2 ZIP
    Bytes planar;                   // channels x height x row bytes, uncompressed
    bool image_section = true;
    // Written as the layer info's count (no layer records follow); none: no layers.
    std::optional<std::int16_t> layer_count;
    // Or the whole layer and mask section as given (its length is added).
    std::optional<Bytes> layer_section;
};
Bytes psd_file(const Psd& p);
// Writes a version-1 document of psd_file (without layers) to `path` with a
// layer and mask section of `zeros` zero bytes, left as a hole in the file.
void write_psd_with_layer_zeros(const std::string& path, const Bytes& psd, std::uint64_t zeros);
// Writes `bytes` to `path`, followed by a hole up to `size` bytes.
void write_with_hole(const std::string& path, const Bytes& bytes, std::uint64_t size);

// The process's peak resident memory since construction, over what it held then.
struct PeakMemory {
    std::uint64_t base = 0;
    static std::uint64_t status_kib(const char* key);
    PeakMemory();
    std::uint64_t rise() const;
};

// Large declared pictures in small files, written piece by piece: a GIF of a
// sw x sh screen whose one fw x fh frame is colour 0 (black); a 16-bit RGB PSD
// of zero planes, RLE (compression 1) or ZIP (2); a grey progressive JPEG of
// zero blocks whose DC scan is followed by `ac_scans` AC scans.
Bytes gif_of_zeros(std::uint16_t sw, std::uint16_t sh, std::uint16_t fw, std::uint16_t fh);
Bytes psd_of_zeros(std::uint32_t w, std::uint32_t h, std::uint16_t compression);
Bytes jpeg_of_scans(std::uint16_t w, std::uint16_t h, int ac_scans);
// A BI_RLE8 BMP of w x h whose first `rows` rows are runs of colour 0 (black),
// ended by an end-of-bitmap mark; and a 1-bit BMP of w x h (colour 0 black,
// 1 white), whose pixel rows are bytes of `fill`.
Bytes bmp_rle8(std::uint32_t w, std::uint32_t h, std::uint32_t rows);
Bytes bmp_1bit(std::uint32_t w, std::uint32_t h, std::uint8_t fill);

// EPS: the binary header and the PostScript text after it.
Bytes eps(const std::string& postscript);
// The "%AI7_Thumbnail" block lines for the given data bytes (16 bytes a line).
std::string ai7_block(std::uint32_t w, std::uint32_t h, int bpp, const Bytes& data, bool close = true);
// An XMP packet carrying `image_text` as the text of an image element.
std::string xmp_packet(const std::string& image_text, const std::string& prefix = "xmpGImg",
                       bool header = true, int thumbnails = 1);
// The packet for a JPEG thumbnail of w x h, with line breaks as references every 76 characters.
std::string xmp_packet_for_jpeg(std::uint32_t w, std::uint32_t h);

struct InDesign {
    std::string packet;
    std::uint64_t seq0 = 1, seq1 = 0;
    std::uint32_t pages0 = 2, pages1 = 2;
    bool big_endian0 = false, big_endian1 = false;
    bool bad_guid0 = false, bad_guid1 = false;
    bool bad_magic0 = false;
    std::optional<std::uint32_t> stream_length;  // default: packet length + 4
    std::optional<std::uint32_t> packet_length;  // default: the packet's length
};
Bytes indesign(const InDesign& d);

// A PDF whose catalog has a Metadata stream holding `xml` (none when nullopt).
Bytes ai_pdf(const std::optional<std::string>& xml, bool flate = false);

// A fresh temporary directory (removed by the caller if wanted).
std::string temp_dir();
void write_file(const std::string& path, const Bytes& b);

}  // namespace vellora::media::testing
