/*
 * Builds the input files of the media tests. Small pictures are encoded by the codec libraries,
 * while files that must declare large sizes from few bytes, or hold chosen header values, are laid
 * out by hand. The hand-laid ones append their fields in file order through be and le, so the
 * order of the calls is the layout of the file. Pieces nest: a JPEG becomes Base64 text, the text
 * goes into an XMP packet, and the packet can go into an InDesign file or a PDF. Helpers for
 * temporary and sparse files and for measuring peak memory complete the set.
 */
#include "libs/media/testing/fixtures.h"

#include <ImfRgbaFile.h>
#include <ImfStdIO.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/base64.h"

namespace vellora::media::testing {
namespace {

// Both writers keep just the low n bytes of v: 0x1234 with n = 2 gives 12 34 here and 34 12 from
// `le`.
void be(Bytes& o, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) o.push_back(std::uint8_t(v >> (8 * i)));
}
void le(Bytes& o, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(std::uint8_t(v >> (8 * i)));
}
void append(Bytes& o, const std::string& s) { o.insert(o.end(), s.begin(), s.end()); }
void append(Bytes& o, const Bytes& s) { o.insert(o.end(), s.begin(), s.end()); }

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string base64(const Bytes& b) {
    return vellora::base64::encode({reinterpret_cast<const char*>(b.data()), b.size()});
}

Bytes pattern_rgba(std::uint32_t w, std::uint32_t h) {
    Bytes p(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* o = &p[(std::size_t(y) * w + x) * 4];
            // Red runs from 0 at the left to 255 at the right, so a width of 3 gives 0, 127, 255;
            // green does the same downwards. The inner condition avoids dividing by zero for a
            // single column or row.
            o[0] = std::uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            o[1] = std::uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            o[2] = std::uint8_t((x + y) % 2 ? 200 : 40);
            o[3] = 255;
        }
    return p;
}

Bytes solid_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Bytes p(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        p[i] = r;
        p[i + 1] = g;
        p[i + 2] = b;
        p[i + 3] = a;
    }
    return p;
}

Bytes png(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = w;
    img.height = h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer given, libpng only works out the size that the second call needs.
    png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
    Bytes out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error("png write failed");
    out.resize(size);
    return out;
}

Bytes jpeg(std::uint32_t w, std::uint32_t h, const Bytes& rgba, int quality) {
    tjhandle t = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means rows without padding. The null buffer makes the library allocate one,
    // which is why tjFree releases it.
    if (tjCompress2(t, rgba.data(), int(w), 0, int(h), TJPF_RGBA, &buf, &size, TJSAMP_444, quality, 0) != 0)
        throw std::runtime_error("jpeg write failed");
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(t);
    return out;
}

Bytes jpeg_with_orientation(std::uint32_t w, std::uint32_t h, int orientation) {
    Bytes j = jpeg(w, h, pattern_rgba(w, h));
    Bytes exif;
    // The length is passed explicitly, because a plain literal would end at its first zero byte.
    append(exif, std::string("Exif\0\0", 6));
    append(exif, std::string("II*\0", 4));
    // The directory starts at offset 8, right behind the 8-byte TIFF header; offsets count from
    // the II mark, not from "Exif".
    le(exif, 8, 4);
    le(exif, 1, 2);                                      // one entry
    le(exif, 0x0112, 2); le(exif, 3, 2); le(exif, 1, 4);  // Orientation, SHORT, 1
    // The value field is four bytes wide, and a SHORT fills its first two.
    le(exif, std::uint64_t(orientation), 2); le(exif, 0, 2);
    le(exif, 0, 4);
    Bytes out{0xFF, 0xD8, 0xFF, 0xE1};
    // The segment length counts its own two bytes but not the marker: 32 bytes of Exif data are
    // written as 34.
    be(out, exif.size() + 2, 2);
    append(out, exif);
    // Skips the encoded JPEG's own start marker, which `out` already has.
    out.insert(out.end(), j.begin() + 2, j.end());
    return out;
}

Bytes webp(std::uint32_t w, std::uint32_t h, const Bytes& rgba, bool lossless) {
    std::uint8_t* out = nullptr;
    std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), int(w), int(h), int(w * 4), &out)
                             : WebPEncodeRGBA(rgba.data(), int(w), int(h), int(w * 4), 90, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

Bytes webp_animated(std::uint32_t w, std::uint32_t h, int frames) {
    WebPAnimEncoderOptions opts;
    WebPAnimEncoderOptionsInit(&opts);
    WebPAnimEncoder* enc = WebPAnimEncoderNew(int(w), int(h), &opts);
    WebPConfig cfg;
    WebPConfigInit(&cfg);
    cfg.lossless = 1;
    for (int i = 0; i < frames; ++i) {
        // The first frame is red and the later ones green, so a test can tell which frame was
        // decoded.
        Bytes px = solid_rgba(w, h, i == 0 ? 255 : 0, i == 0 ? 0 : 255, 0, 255);
        WebPPicture pic;
        WebPPictureInit(&pic);
        pic.use_argb = 1;
        pic.width = int(w);
        pic.height = int(h);
        WebPPictureImportRGBA(&pic, px.data(), int(w * 4));
        WebPAnimEncoderAdd(enc, &pic, i * 100, &cfg);
        WebPPictureFree(&pic);
    }
    // Each frame was added with its start time, so a closing call without a picture is needed to
    // give the last one its duration.
    WebPAnimEncoderAdd(enc, nullptr, frames * 100, nullptr);
    WebPData data;
    WebPDataInit(&data);
    WebPAnimEncoderAssemble(enc, &data);
    Bytes out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return out;
}

Bytes webp_animation(std::uint32_t cw, std::uint32_t ch, std::uint32_t fw, std::uint32_t fh, const Bytes& rgba,
                     std::uint32_t x, std::uint32_t y, bool lossless) {
    std::uint8_t* bits = nullptr;
    const std::size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), int(fw), int(fh), int(fw * 4), &bits)
                                   : WebPEncodeRGBA(rgba.data(), int(fw), int(fh), int(fw * 4), 80, &bits);
    WebPMux* mux = WebPMuxNew();
    WebPMuxSetCanvasSize(mux, int(cw), int(ch));
    WebPMuxAnimParams params{0x00000000, 0};
    WebPMuxSetAnimationParams(mux, &params);
    // Both frames carry the same bitstream: the first sits at (x, y), the second at the canvas
    // origin. The container stores offsets in units of two pixels, so even values are the ones
    // that survive unchanged.
    for (int f = 0; f < 2; ++f) {
        WebPMuxFrameInfo frame{};
        frame.bitstream = {bits, n};
        frame.x_offset = f == 0 ? int(x) : 0;
        frame.y_offset = f == 0 ? int(y) : 0;
        frame.duration = 100;
        frame.id = WEBP_CHUNK_ANMF;
        frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
        frame.blend_method = WEBP_MUX_BLEND;
        // The last argument makes the mux copy the bitstream, so `bits` serves both frames and is
        // freed once at the end.
        WebPMuxPushFrame(mux, &frame, 1);
    }
    WebPData out;
    WebPDataInit(&out);
    const bool ok = WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
    Bytes b(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    WebPFree(bits);
    // Checked only after everything has been released, so the throw leaks nothing.
    if (!ok || n == 0) throw std::runtime_error("WebP animation not made");
    return b;
}

std::string temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. Removing the
    // directory is left to the caller.
    char tmpl[] = "/tmp/vl-media-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes exr(std::uint32_t w, std::uint32_t h, const std::vector<float>& rgba, bool alpha) {
    Imf::StdOSStream os;
    {
        // The output file is destroyed at the end of this block, before os.str() is read, because
        // its destructor writes the line offset table.
        Imf::Header header{int(w), int(h)};
        Imf::RgbaOutputFile file(os, header, alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB, 0);
        std::vector<Imf::Rgba> px(std::size_t(w) * h);
        // The input has four floats for each pixel even when the file is written without alpha.
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = Imf::Rgba(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]);
        file.setFrameBuffer(px.data(), 1, w);
        file.writePixels(int(h));
    }
    const std::string s = os.str();
    return Bytes(s.begin(), s.end());
}

bool have_convert() { return std::system("convert -version >/dev/null 2>&1") == 0; }

Bytes convert(std::uint32_t w, std::uint32_t h, const Bytes& rgba, const std::string& format,
              const std::string& extra_args) {
    std::string dir = temp_dir();
    write_file(dir + "/in.png", png(w, h, rgba));
    std::string out = dir + "/out." + format;
    // The shell splits extra_args at blanks, so one string can carry several options.
    std::string cmd = "convert " + dir + "/in.png " + extra_args + " " + out + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed: " + cmd);
    Bytes b = read_file(out);
    // rmdir removes only an empty directory, so both files have to go first.
    std::remove((dir + "/in.png").c_str());
    std::remove(out.c_str());
    ::rmdir(dir.c_str());
    return b;
}

Bytes psd_thumbnail_resource(std::uint32_t format, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                             const Bytes& payload) {
    // The header is 28 bytes, big-endian, in front of the payload. stride is taken as given and
    // not worked out from w, so a test can pass one that does not fit the width.
    Bytes d;
    be(d, format, 4);
    be(d, w, 4);
    be(d, h, 4);
    be(d, stride, 4);
    be(d, std::uint64_t(stride) * h, 4);
    be(d, payload.size(), 4);
    be(d, 24, 2);
    be(d, 1, 2);
    append(d, payload);
    return d;
}

Bytes gif_of_zeros(std::uint16_t sw, std::uint16_t sh, std::uint16_t fw, std::uint16_t fh) {
    Bytes o = to_bytes("GIF89a");
    le(o, sw, 2);
    le(o, sh, 2);
    o.insert(o.end(), {0xF0, 0, 0});  // a global table of two colours
    o.insert(o.end(), {0, 0, 0, 0xFF, 0xFF, 0xFF});
    // The image descriptor starts here. Its size is separate from the screen size above, so the
    // frame may be smaller or larger than the screen.
    o.push_back(0x2C);
    le(o, 0, 4);
    le(o, fw, 2);
    le(o, fh, 2);
    o.push_back(0);
    // LZW codes of 2-bit symbols: each code covers one zero more than the last,
    // until the table is full and is cleared.
    const std::uint32_t clear = 4, end = 5;
    Bytes codes;
    std::uint64_t acc = 0;
    // 2-bit symbols leave 4 and 5 for the clear and end codes, so codes start out 3 bits wide.
    int bits = 0, width = 3;
    auto put = [&](std::uint32_t code) {
        // GIF packs codes from the low bit up, so new bits go above the ones still waiting.
        acc |= std::uint64_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            codes.push_back(std::uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    put(clear);
    std::uint64_t left = std::uint64_t(fw) * fh;
    // `next` runs one ahead of the decoder's table and `run` is the number of zeros the next code
    // covers. One full table takes runs of 1 to 4091 zeros, 8370186 pixels in all, before it is
    // cleared.
    std::uint32_t next = end + 1, run = 1;
    while (left > 0) {
        const std::uint32_t len = std::uint32_t(std::min<std::uint64_t>(run, left));
        if (len < run) {
            // A shorter tail: single zeros.
            for (std::uint32_t i = 0; i < len; ++i) {
                put(0);
                // Single zeros make the decoder add table entries too, so the code width has to
                // keep growing in step with it.
                if (next < 4096 && ++next > (1u << width) && width < 12) ++width;
            }
            break;
        }
        // After a clear only the literal 0 is known. From then on next - 1 is the entry the
        // decoder is just completing: the previous run with one more zero.
        put(run == 1 ? 0 : next - 1);
        left -= len;
        if (next < 4096) {
            ++next;
            if (next > (1u << width) && width < 12) ++width;
            ++run;
        } else {
            put(clear);
            width = 3;
            next = end + 1;
            run = 1;
        }
    }
    put(end);
    if (bits > 0) codes.push_back(std::uint8_t(acc));
    o.push_back(2);
    for (std::size_t i = 0; i < codes.size(); i += 255) {
        // Image data is cut into blocks of at most 255 bytes, each behind its length byte; the
        // zero length after the loop ends the chain.
        const std::size_t n = std::min<std::size_t>(255, codes.size() - i);
        o.push_back(std::uint8_t(n));
        o.insert(o.end(), codes.begin() + long(i), codes.begin() + long(i + n));
    }
    o.push_back(0);
    o.push_back(0x3B);
    return o;
}

namespace {
// The file header and a 40-byte info header of a bottom-up BMP with a
// black-and-white palette of `colours` entries, `pixels` bytes behind them.
Bytes bmp_head(std::uint32_t w, std::uint32_t h, std::uint16_t bpp, std::uint32_t compression, std::uint32_t colours,
               std::uint64_t pixels) {
    // With two palette entries the pixels start at 14 + 40 + 8 = 62.
    const std::uint32_t offset = 14 + 40 + colours * 4;
    Bytes o = to_bytes("BM");
    le(o, offset + pixels, 4);
    le(o, 0, 4);
    le(o, offset, 4);
    le(o, 40, 4);
    le(o, w, 4);
    le(o, h, 4);
    le(o, 1, 2);
    le(o, bpp, 2);
    le(o, compression, 4);
    // An uncompressed bitmap may leave its data size at 0; a compressed one has to state it.
    le(o, compression ? pixels : 0, 4);
    le(o, 2835, 4);
    le(o, 2835, 4);
    le(o, colours, 4);
    le(o, 0, 4);
    for (std::uint32_t i = 0; i < colours; ++i) le(o, i == 1 ? 0x00FFFFFF : 0, 4);
    return o;
}
}  // namespace

Bytes bmp_rle8(std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
    Bytes runs;
    for (std::uint32_t y = 0; y < rows && y < h; ++y) {
        // A run holds at most 255 pixels, so a width of 600 becomes 255, 255 and 90 of colour 0.
        // The pair 0 0 then ends the row, and 0 1 ends the bitmap. With `rows` below h, the header
        // declares more rows than the data covers.
        for (std::uint32_t x = 0; x < w; x += 255) runs.insert(runs.end(), {std::uint8_t(std::min(255u, w - x)), 0});
        runs.insert(runs.end(), {0, 0});
    }
    runs.insert(runs.end(), {0, 1});
    Bytes o = bmp_head(w, h, 8, 1, 2, runs.size());
    append(o, runs);
    return o;
}

Bytes bmp_1bit(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    // Rows are padded to whole 4-byte units: 33 pixels take 8 bytes.
    const std::uint64_t stride = (std::uint64_t(w) + 31) / 32 * 4;
    Bytes o = bmp_head(w, h, 1, 0, 2, stride * h);
    o.resize(o.size() + std::size_t(stride * h), fill);
    return o;
}

Bytes psd_of_zeros(std::uint32_t w, std::uint32_t h, std::uint16_t compression) {
    Bytes o = to_bytes("8BPS");
    be(o, 1, 2);
    o.insert(o.end(), 6, 0);
    be(o, 3, 2);
    be(o, h, 4);
    be(o, w, 4);
    be(o, 16, 2);
    be(o, 3, 2);
    // Three empty sections: colour mode data, image resources, and layers with masks.
    be(o, 0, 4);
    be(o, 0, 4);
    be(o, 0, 4);
    be(o, compression, 2);
    // Samples are two bytes wide, and the three channels follow one another, each with h rows.
    const std::uint64_t row_bytes = std::uint64_t(w) * 2, rows = std::uint64_t(h) * 3;
    if (compression == 1) {
        // Runs of 128 zeros, then the rest of the row in one run.
        Bytes row;
        for (std::uint64_t x = 0; x < row_bytes; x += 128) {
            const std::uint64_t n = std::min<std::uint64_t>(128, row_bytes - x);
            if (n == 1) {
                row.insert(row.end(), {0, 0});
            } else {
                // In PackBits a header of 257 - n repeats the next byte n times: 128 zeros become
                // 129, 0. A single byte has no repeat form and is written above as a literal of
                // one.
                row.push_back(std::uint8_t(257 - n));
                row.push_back(0);
            }
        }
        // The table of packed row lengths comes before the data, two bytes for each row of each
        // channel.
        for (std::uint64_t r = 0; r < rows; ++r) be(o, row.size(), 2);
        for (std::uint64_t r = 0; r < rows; ++r) append(o, row);
        return o;
    }
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes row(static_cast<std::size_t>(row_bytes), 0);
    Bytes chunk(1 << 16);
    // One round more than there are rows: the last has no input and finishes the stream.
    for (std::uint64_t r = 0; r <= rows; ++r) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = r < rows ? uInt(row.size()) : 0;
        const int flush = r < rows ? Z_NO_FLUSH : Z_FINISH;
        // A completely filled chunk may mean that more output is waiting, so deflate is called
        // again until it leaves room.
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            deflate(&z, flush);
            o.insert(o.end(), chunk.begin(), chunk.end() - long(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return o;
}

Bytes jpeg_of_scans(std::uint16_t w, std::uint16_t h, int ac_scans) {
    Bytes o = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    o.insert(o.end(), 64, 1);
    o.insert(o.end(), {0xFF, 0xC2, 0, 11, 8});
    be(o, h, 2);
    be(o, w, 2);
    o.insert(o.end(), {1, 1, 0x11, 0});
    // One code of one bit in each table: DC difference 0, end of block.
    for (std::uint8_t table : {0x00, 0x10}) {
        // The segment length 20 is 2 for itself, 1 for the table id, 16 counts and 1 symbol. The
        // count of 1 is followed by 16 zeros: the other 15 counts and the symbol 0.
        o.insert(o.end(), {0xFF, 0xC4, 0, 20, table, 1});
        o.insert(o.end(), 16, 0);
    }
    o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    // The DC scan takes one zero bit for each 8 by 8 block, partial ones included: 17 by 8 pixels
    // are 3 blocks and fit in one byte.
    const std::size_t blocks = std::size_t((w + 7) / 8) * std::size_t((h + 7) / 8);
    o.insert(o.end(), (blocks + 7) / 8, 0);
    // Each further scan names coefficients 1 to 63 and adds just eleven bytes, the last being
    // entropy data of zero bits.
    for (int i = 0; i < ac_scans; ++i) o.insert(o.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0, 0});
    o.insert(o.end(), {0xFF, 0xD9});
    return o;
}

void write_psd_with_layer_zeros(const std::string& path, const Bytes& psd, std::uint64_t zeros) {
    auto u32 = [&](std::size_t at) {
        return std::uint64_t(psd[at]) << 24 | std::uint64_t(psd[at + 1]) << 16 | std::uint64_t(psd[at + 2]) << 8 | psd[at + 3];
    };
    // The fixed PSD header is 26 bytes long. Two sections with 4-byte lengths follow, and after
    // skipping them `at` stands on the length of the layer section.
    std::size_t at = 26;
    at += 4 + std::size_t(u32(at));  // colour mode data
    at += 4 + std::size_t(u32(at));  // image resources
    Bytes head(psd.begin(), psd.begin() + long(at));
    be(head, zeros, 4);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    // Seeking beyond the end leaves a gap that reads as zeros, so a huge section is never held in
    // memory.
    out.seekp(std::streamoff(head.size() + zeros));
    // Only the old length field is skipped, so the layer section of `psd` must be empty; any
    // content would end up in front of the image data.
    out.write(reinterpret_cast<const char*>(psd.data() + at + 4), std::streamsize(psd.size() - at - 4));
}

std::uint64_t PeakMemory::status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
    return 0;
}

PeakMemory::PeakMemory() {
    // Writing 5 resets the process's peak resident size to its current one. The temporary stream
    // is closed at the end of the statement, before the baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    base = status_kib("VmRSS:");
}

std::uint64_t PeakMemory::rise() const {
    const std::uint64_t hwm = status_kib("VmHWM:");
    // The min makes the rise 0, not a wrapped huge number, when the peak reads below the baseline.
    // The factor turns KiB into bytes.
    return (hwm - std::min(base, hwm)) * 1024;
}

void write_with_hole(const std::string& path, const Bytes& bytes, std::uint64_t size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The stream was closed by the block above, so its buffered bytes are written before the size
    // is set. Growing the file adds zeros.
    std::filesystem::resize_file(path, size);
}

Bytes psd_file(const Psd& p) {
    Bytes o;
    append(o, std::string("8BPS"));
    be(o, p.version, 2);
    o.insert(o.end(), 6, 0);
    be(o, p.channels, 2);
    be(o, p.height, 4);
    be(o, p.width, 4);
    be(o, p.depth, 2);
    be(o, p.mode, 2);
    be(o, p.mode_data.size(), 4);
    append(o, p.mode_data);
    Bytes res;
    for (const auto& r : p.resources) {
        append(res, std::string("8BIM"));
        be(res, r.id, 2);
        res.push_back(std::uint8_t(r.name.size()));
        append(res, r.name);
        // The length byte and the name together must take an even number of bytes, so it is names
        // of even length, the empty one included, that get a padding byte.
        if (r.name.size() % 2 == 0) res.push_back(0);
        be(res, r.data.size(), 4);
        append(res, r.data);
        // The padding is not part of the size written above, so a reader has to round up to find
        // the next resource.
        if (r.data.size() % 2) res.push_back(0);
    }
    be(o, res.size(), 4);
    append(o, res);
    if (!p.image_section) return o;
    // Version 2 files use 8-byte lengths from the layer section on.
    const int w = p.version == 2 ? 8 : 4;
    if (p.layer_section) {
        be(o, p.layer_section->size(), w);
        append(o, *p.layer_section);
    } else if (!p.layer_count) {
        be(o, 0, w);  // no layers
    } else {
        // The outer length covers the inner length field, the 2-byte layer count and the 4-byte
        // mask length: 10 in version 1, 14 in version 2.
        be(o, std::uint64_t(w) + 2 + 4, w);
        be(o, 2, w);
        // The cast keeps the low 16 bits, so a count of -1 is written as FF FF.
        be(o, std::uint16_t(*p.layer_count), 2);
        be(o, 0, 4);  // no global layer mask
    }
    be(o, p.compression, 2);
    // One-bit rows are rounded up to whole bytes: 10 pixels take 2.
    const std::size_t row = p.depth == 1 ? (p.width + 7) / 8 : std::size_t(p.width) * p.depth / 8;
    const std::size_t rows = std::size_t(p.channels) * p.height;
    if (p.compression == 0) {
        append(o, p.planar);
    } else if (p.compression == 1) {
        std::vector<Bytes> packed(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            // Literal runs of up to 128 bytes, with one repeat run where bytes repeat.
            const std::uint8_t* src = p.planar.data() + r * row;
            Bytes& pk = packed[r];
            std::size_t i = 0;
            while (i < row) {
                std::size_t run = 1;
                while (i + run < row && run < 128 && src[i + run] == src[i]) ++run;
                // Runs shorter than three save nothing and go out as literals. Five equal bytes
                // become 252 and the byte.
                if (run >= 3) {
                    pk.push_back(std::uint8_t(257 - run));
                    pk.push_back(src[i]);
                    i += run;
                } else {
                    // The literal takes all that is left of the row, up to 128 bytes, without
                    // looking for repeats inside it. The result is valid but not the shortest.
                    std::size_t n = std::min<std::size_t>(128, row - i);
                    pk.push_back(std::uint8_t(n - 1));
                    pk.insert(pk.end(), src + i, src + i + n);
                    i += n;
                }
            }
        }
        // All row lengths come before the first packed row.
        for (const auto& pk : packed) be(o, pk.size(), p.version == 2 ? 4 : 2);
        for (const auto& pk : packed) append(o, pk);
    } else {
        // compressBound gives the worst case, and compress sets n to the real size. The planes are
        // deflated as given, with no prediction step.
        uLongf n = compressBound(uLong(p.planar.size()));
        Bytes z(n);
        compress(z.data(), &n, p.planar.data(), uLong(p.planar.size()));
        z.resize(n);
        append(o, z);
    }
    return o;
}

Bytes eps(const std::string& postscript) {
    Bytes o{0xC5, 0xD0, 0xD3, 0xC6};
    // The PostScript starts at byte 30: the 4-byte magic, two 4-byte fields and the 18 zeros.
    le(o, 30, 4);
    le(o, postscript.size(), 4);
    o.insert(o.end(), 18, 0);  // no binary previews
    append(o, postscript);
    return o;
}

std::string ai7_block(std::uint32_t w, std::uint32_t h, int bpp, const Bytes& data, bool close) {
    std::string s = "%AI7_Thumbnail: " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(bpp) + "\n";
    // The count is of hex digits, two for each byte, without the percent signs and line ends.
    s += "%%BeginData: " + std::to_string(data.size() * 2) + " Hex Bytes\n";
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < data.size(); i += 16) {
        s += "%";
        for (std::size_t k = i; k < std::min(data.size(), i + 16); ++k) {
            s += hex[data[k] >> 4];
            s += hex[data[k] & 15];
        }
        s += "\n";
    }
    if (close) s += "%%EndData\n";
    return s;
}

std::string xmp_packet(const std::string& image_text, const std::string& prefix, bool header, int thumbnails) {
    std::string s;
    if (header) s += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    s += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
         "xmlns:" + prefix + "=\"http://ns.adobe.com/xap/1.0/g/img/\">\n<xmp:Thumbnails><rdf:Alt>\n";
    // The same text goes into each thumbnail, and it is not escaped, so callers can pass character
    // references such as `&#xA;`.
    for (int i = 0; i < thumbnails; ++i)
        s += "<rdf:li rdf:parseType=\"Resource\"><" + prefix + ":width>1</" + prefix + ":width><" + prefix +
             ":image>" + image_text + "</" + prefix + ":image></rdf:li>\n";
    s += "</rdf:Alt></xmp:Thumbnails>\n</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n";
    if (header) s += "<?xpacket end=\"w\"?>";
    return s;
}

std::string xmp_packet_for_jpeg(std::uint32_t w, std::uint32_t h) {
    std::string b = base64(jpeg(w, h, pattern_rgba(w, h)));
    std::string broken;
    // Breaks the text after every 76 characters but not at its end: 100 characters get one break.
    for (std::size_t i = 0; i < b.size(); i += 76) broken += b.substr(i, 76) + (i + 76 < b.size() ? "&#xA;" : "");
    return xmp_packet(broken);
}

Bytes indesign(const InDesign& d) {
    static const std::uint8_t content[16] = {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5,
                                             0xBD, 0x31, 0xEF, 0xE7, 0xFE, 0x74, 0xB7, 0x1D};
    static const std::uint8_t header[16] = {0xDE, 0x39, 0x39, 0x79, 0x51, 0x88, 0x4B, 0x6C,
                                            0x8E, 0x63, 0xEE, 0xF8, 0xAE, 0xE0, 0xDD, 0x38};
    // The larger count must be at least 2, because the second header page is written at offset
    // 4096.
    const std::uint32_t pages = std::max(d.pages0, d.pages1);
    Bytes o(std::size_t(pages) * 4096, 0);
    auto page = [&](std::size_t at, bool bad_guid, bool bad_magic, bool big, std::uint64_t seq, std::uint32_t fp) {
        std::memcpy(&o[at], content, 16);
        // One flipped byte is enough to spoil the GUID.
        if (bad_guid) o[at + 3] ^= 0xFF;
        if (!bad_magic) std::memcpy(&o[at + 16], "DOCUMENT", 8);
        o[at + 24] = big ? 2 : 1;
        for (int i = 0; i < 8; ++i) o[at + 264 + std::size_t(i)] = std::uint8_t(seq >> (8 * i));
        for (int i = 0; i < 4; ++i) o[at + 280 + std::size_t(i)] = std::uint8_t(fp >> (8 * i));
    };
    page(0, d.bad_guid0, d.bad_magic0, d.big_endian0, d.seq0, d.pages0);
    page(4096, d.bad_guid1, false, d.big_endian1, d.seq1, d.pages1);
    // The page with the higher sequence number is the current one, and a tie goes to the first.
    // Its count places the object and its byte order applies to the packet length only.
    const bool big = d.seq1 > d.seq0 ? d.big_endian1 : d.big_endian0;
    const std::uint32_t at = d.seq1 > d.seq0 ? d.pages1 : d.pages0;
    // The object starts right behind the current page's count, so the file may shrink here. Counts
    // of 3 and 9 with equal sequence numbers put it at 12288.
    o.resize(std::size_t(at) * 4096, 0);
    o.insert(o.end(), header, header + 16);
    le(o, 7, 4);
    le(o, 0x0201, 4);
    const std::uint32_t plen = d.packet_length.value_or(std::uint32_t(d.packet.size()));
    // By default the stream covers the 4-byte packet length and the packet; a test can override
    // either length to make them disagree.
    le(o, d.stream_length.value_or(plen + 4), 4);
    le(o, 0, 4);
    if (big) be(o, plen, 4);
    else le(o, plen, 4);
    append(o, d.packet);
    return o;
}

Bytes ai_pdf(const std::optional<std::string>& xml, bool flate) {
    std::string body = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    auto obj = [&](const std::string& s) {
        // The offset is stored before the object is written, and the number of offsets is the
        // object's number. The calls must therefore keep their order: 1 catalog, 2 pages, 3 page,
        // 4 metadata, as the references say.
        offsets.push_back(body.size());
        body += std::to_string(offsets.size()) + " 0 obj\n" + s + "\nendobj\n";
    };
    obj(xml ? "<< /Type /Catalog /Pages 2 0 R /Metadata 4 0 R >>" : "<< /Type /Catalog /Pages 2 0 R >>");
    obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
    if (xml) {
        std::string data = *xml;
        std::string filter;
        if (flate) {
            uLongf n = compressBound(uLong(data.size()));
            std::string z(n, '\0');
            compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
            z.resize(n);
            data = z;
            filter = " /Filter /FlateDecode";
        }
        obj("<< /Type /Metadata /Subtype /XML /Length " + std::to_string(data.size()) + filter + " >>\nstream\n" + data +
            "\nendstream");
    }
    std::size_t xref = body.size();
    // The count includes the free entry for object 0.
    body += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto off : offsets) {
        char line[32];
        // A cross-reference entry must be exactly 20 bytes long, which the blank before the line
        // feed completes.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        body += line;
    }
    body += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return to_bytes(body);
}

}  // namespace vellora::media::testing
