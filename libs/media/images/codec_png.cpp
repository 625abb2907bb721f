// PNG through libpng's simplified reader (its error handling stays inside libpng).
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "libs/media/byte_reader.h"
#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

std::uint32_t png_be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool is_chunk_type(const std::uint8_t* p) {
    return std::all_of(p, p + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Whether the IDAT chunks can inflate to the rows the header declares
// (deflate expands at most 1032 times): nothing is allocated for an image
// that a short file only declares. Only the chunk heads are read.
bool data_can_fill(ByteReader& in, std::uint64_t size) {
    std::uint8_t head[33];
    if (size < 33 || !in.seek(0) || !in.read_exact(head, sizeof head)) return false;
    const std::uint64_t w = png_be32(&head[16]), h = png_be32(&head[20]), bits = head[24];
    const int type = head[25];
    const std::uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    const std::uint64_t rows = h * (1 + (w * bits * channels + 7) / 8);
    std::uint64_t idat = 0;
    // Chunk heads are read from blocks: a file of many small chunks is not
    // one read per chunk.
    std::vector<std::uint8_t> block(65536);
    std::uint64_t block_at = 0, block_len = 0;
    for (std::uint64_t at = 8; at + 8 <= size;) {
        if (at < block_at || at + 8 > block_at + block_len) {
            if (!in.seek(at)) break;
            auto got = in.read_full(block.data(), block.size());
            if (!got || *got < 8) break;
            block_at = at;
            block_len = *got;
        }
        const std::uint8_t* chunk = &block[at - block_at];
        // The decoder stops at the end chunk, and at bytes that cannot be a
        // chunk (a zeroed or damaged tail): nothing past them is its data.
        if (!is_chunk_type(&chunk[4]) || std::memcmp(&chunk[4], "IEND", 4) == 0) break;
        const std::uint64_t len = png_be32(chunk);
        const std::uint64_t body = at + 8;
        if (std::memcmp(&chunk[4], "IDAT", 4) == 0) idat += std::min<std::uint64_t>(len, size - body);
        if (len + 4 > size - body) break;
        at = body + len + 4;
    }
    return rows <= (idat + 1) * 1032;
}

// The simplified reader after its begin call (from memory or from a file).
ImageResult finish_png(png_image& img, const std::function<bool()>& can_fill) {
    const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    const bool color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
    ColorType ct = color ? (alpha ? ColorType::Rgba8 : ColorType::Rgb8) : (alpha ? ColorType::La8 : ColorType::L8);
    if (!fits_budget(img.width, img.height, bytes_per_pixel(ct))) {
        png_image_free(&img);
        return err(image_error::limits());
    }
    if (!can_fill()) {
        png_image_free(&img);
        return err(image_error::decoding("PNG", "the image data is too short for its size"));
    }
    img.format = color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
    // 16-bit samples with no gamma or sRGB chunk are sRGB as every viewer
    // shows them, not linear light to brighten on the way down to 8 bits.
    img.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    DecodedImage out{img.width, img.height, ct, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return err(image_error::decoding("PNG", img.message));
    }
    return out;
}

// The simplified reader takes a stdio stream; this one reads the file
// through the seam at its own position (the size check moves the reader
// too), and keeps the first read error for the caller.
struct PngSource {
    ByteReader& in;
    std::uint64_t pos = 0;
    std::optional<IoError> failed;
};

ssize_t png_source_read(void* cookie, char* buf, std::size_t n) {
    auto* src = static_cast<PngSource*>(cookie);
    auto sought = src->in.seek(src->pos);
    auto got = sought ? src->in.read_some(reinterpret_cast<std::uint8_t*>(buf), n)
                      : Result<std::size_t, IoError>(err(std::move(sought).error()));
    if (!got) {
        if (!src->failed) src->failed = got.error();
        return -1;
    }
    src->pos += *got;
    return ssize_t(*got);
}

int png_source_seek(void* cookie, off64_t* pos, int whence) {
    auto* src = static_cast<PngSource*>(cookie);
    if (whence != SEEK_SET || *pos < 0) return -1;
    src->pos = std::uint64_t(*pos);
    return 0;
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ImageResult decode_png(std::span<const std::uint8_t> data) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
        return err(image_error::decoding("PNG", img.message));
    return finish_png(img, [&] {
        MemReader in(data);
        return data_can_fill(in, data.size());
    });
}

// The file is read as the rows are decoded, so its bytes are never held whole.
ImageResult decode_png_file(platform::FileSystem& files, const std::string& path) {
    auto in = FileReader::open(files, path);
    if (!in) return err(image_error::decoding("PNG", in.error().message));
    auto size_read = in->size();
    if (!size_read) return err(image_error::decoding("PNG", size_read.error().message));
    const std::uint64_t size = *size_read;
    PngSource src{*in, 0, std::nullopt};
    std::unique_ptr<std::FILE, FileClose> stream(
        ::fopencookie(&src, "rb", cookie_io_functions_t{png_source_read, nullptr, png_source_seek, nullptr}));
    if (!stream) return err(image_error::decoding("PNG", "cannot start the PNG reader"));
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&img, stream.get())) {
        if (src.failed) return err(MediaError::io(*src.failed));
        return err(image_error::decoding("PNG", img.message));
    }
    auto out = finish_png(img, [&] { return data_can_fill(*in, size); });
    if (!out && src.failed) return err(MediaError::io(*src.failed));
    return out;
}

}  // namespace vellora::media::images
