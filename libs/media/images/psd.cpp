// Decode order and the image resource walk.
#include "libs/media/images/psd.h"

#include <cstring>
#include <optional>

#include "base/log.h"
#include "libs/media/guard.h"
#include "libs/media/images/adobe.h"
#include "libs/media/images/decode.h"

namespace vellora::media::images::psd {
namespace {

// Turns a PSD into one image by trying the merged composite first and, if that fails, the embedded
// thumbnail. Memory and file input meet in decode_from, which runs the composite decoder under
// run_guarded, logs its error, rewinds the reader and walks the image resources. The walk and the
// thumbnail decoder advance one shared reader, so fields must be taken in file order. Their
// IoError results become MediaError in decode_from.
constexpr std::string_view kPsdTarget = "media::images::psd";

// Decimal values for error texts: "8BPX" becomes "[56, 66, 80, 88]".
std::string byte_list(const std::uint8_t* p, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(p[i]);
    return s + "]";
}

// Reads big-endian fields and advances the reader: the bytes 00 00 01 2C give 300. n may be at
// most 4, the size of the buffer.
struct Be {
    ByteReader& r;
    Result<std::uint32_t, IoError> u(int n) {
        std::uint8_t b[4];
        if (auto s = r.read_exact(b, std::size_t(n)); !s) return err(s.error());
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | b[i];
        return v;
    }
};

// Declares var in the calling function's scope and returns from that function on error, so it
// cannot be wrapped in a block or stand as the unbraced body of an if.
#define PSD_FIELD(var, expr)                               \
    auto var##_r = (expr);                              \
    if (!var##_r) return err(std::move(var##_r).error()); \
    auto var = *var##_r

}  // namespace

Result<DecodedImage, IoError> decode_thumbnail_resource(ByteReader& r, std::uint32_t size) {
    Be be{r};
    PSD_FIELD(format, be.u(4));
    PSD_FIELD(width, be.u(4));
    PSD_FIELD(height, be.u(4));
    PSD_FIELD(stride, be.u(4));
    std::uint8_t ignored[12];
    if (auto s = r.read_exact(ignored, 12); !s) return err(s.error());
    // The fields above take 28 bytes of the resource. Without this check the unsigned subtraction
    // would wrap: a size of 20 would give a payload of 4294967288 bytes.
    if (size < 28) return err(IoError::eof("Unexpected EOF when decoding thumbnail resource"));
    const std::uint64_t n = size - 28u;
    std::span<const std::uint8_t> payload;
    // Declared outside the branches because payload may view it until the function returns.
    std::vector<std::uint8_t> read;
    if (auto* mem = dynamic_cast<MemReader*>(&r)) {
        auto rest = mem->rest();
        if (n > rest.size()) return err(IoError::eof());
        payload = rest.first(std::size_t(n));
        (void)r.seek(r.position() + n);
    } else if (n > 0) {
        // Read from a file, the payload is work memory of the decode.
        if (!fits_budget(n, 1, 1)) return err(IoError::invalid_data("The thumbnail resource is too large"));
        read.resize(std::size_t(n));
        if (auto s = r.read_exact(read.data(), read.size()); !s) return err(s.error());
        payload = read;
    }
    if (format != 0) {
        auto img = decode_jpeg(payload);
        if (!img) return err(IoError::invalid_data(img.error().message()));
        return std::move(*img);
    }
    const std::uint64_t row = std::uint64_t(width) * 3;
    // Checked before row * height is formed, a product that can pass 64 bits for extreme header
    // values.
    if (!fits_budget(width, height, 3)) return err(rgb_payload_error());
    DecodedImage out{width, height, ColorType::Rgb8, {}};
    if (row == stride) {
        if (payload.size() < row * height) return err(rgb_payload_error());
        out.pixels.assign(payload.begin(), payload.begin() + long(row * height));
        return out;
    }
    if (payload.size() < std::uint64_t(stride) * height) return err(rgb_payload_error());
    // Rows shorter than the width would be black past their data; the image
    // must still be one the payload could fill, so a stride of 0 over a few
    // bytes cannot make a large black picture.
    if (stride < row && payload.size() < row * height) return err(rgb_payload_error());
    out.pixels.assign(std::size_t(row * height), 0);
    // Copies only what both sides have. Width 5 gives a row of 15: with a stride of 16 the padding
    // byte is left out, with a stride of 12 the last pixel stays black.
    const std::size_t k = std::size_t(std::min<std::uint64_t>(row, stride));
    for (std::uint64_t y = 0; y < height; ++y)
        std::memcpy(&out.pixels[y * row], payload.data() + y * stride, k);
    return out;
}

Result<DecodedImage, IoError> read_psd_thumbnail(ByteReader& r) {
    Be be{r};
    std::uint8_t sig[4];
    if (auto s = r.read_exact(sig, 4); !s) return err(s.error());
    if (std::memcmp(sig, "8BPS", 4) != 0) return err(IoError::invalid_data("Invalid PSD file signature: " + byte_list(sig, 4)));
    PSD_FIELD(version, be.u(2));
    if (version != 1 && version != 2) return err(IoError::invalid_data("Invalid PSD version"));
    if (auto s = r.skip(6); !s) return err(s.error());
    // Read only to be passed: these 14 bytes end the 26-byte header, leaving the reader at the
    // colour data length.
    for (int n : {2, 4, 4, 2, 2}) {
        auto f = be.u(n);
        if (!f) return err(f.error());
    }
    PSD_FIELD(mode_len, be.u(4));
    if (auto s = r.skip(mode_len); !s) return err(s.error());
    PSD_FIELD(res_len, be.u(4));
    const std::uint64_t end = r.position() + res_len;
    if (end <= r.position()) return err(IoError::invalid_data("Unable to find any thumbnail in the PSD file"));
    while (r.position() < end) {
        std::uint8_t bsig[4];
        if (auto s = r.read_exact(bsig, 4); !s) return err(s.error());
        if (std::memcmp(bsig, "8BIM", 4) != 0)
            return err(IoError::invalid_data("Invalid signature of image resource block: " + byte_list(bsig, 4)));
        PSD_FIELD(id, be.u(2));
        PSD_FIELD(name_len, be.u(1));
        std::string name(name_len, '\0');
        if (auto s = r.read_exact(reinterpret_cast<std::uint8_t*>(name.data()), name_len); !s) return err(s.error());
        if (!adobe::valid_utf8(name)) return err(IoError::invalid_data("invalid utf-8 sequence in resource name"));
        // The length byte and the name together fill an even number of bytes: an empty name is
        // followed by one pad byte, a name of 3 by none.
        if (name_len % 2 == 0) {
            if (auto s = r.skip(1); !s) return err(s.error());
        }
        PSD_FIELD(size, be.u(4));
        std::optional<DecodedImage> thumb;
        // The first block with either id decides the result; if it fails to decode, the walk ends
        // with that error.
        if (id == 1033 || id == 1036) {
            auto t = decode_thumbnail_resource(r, size);
            if (!t) return err(std::move(t).error());
            thumb = std::move(*t);
        } else if (auto s = r.skip(size); !s) {
            return err(s.error());
        }
        // Data that ends on an odd offset is followed by one pad byte, which must be passed before
        // the next signature is read.
        if (r.position() % 2 == 1) {
            std::uint8_t pad;
            if (auto s = r.read_exact(&pad, 1); !s) return err(s.error());
        }
        if (thumb) return std::move(*thumb);
    }
    return err(IoError::invalid_data("Unable to find any thumbnail in the PSD file"));
}

ImageResult decode_psd_composite(std::span<const std::uint8_t> data) {
    auto g = run_guarded([&] { return decode_composite(data); });
    // g.failed covers a fault caught by the guard; an ordinary decode error arrives inside g.value
    // and is returned as it is.
    if (g.failed) return err(MediaError::invalid_image("PSD decoding error: " + g.fault.value_or("unknown error")));
    return std::move(*g.value);
}

namespace {

ImageResult decode_from(ByteReader& r, std::uint64_t size) {
    auto g = run_guarded([&] { return decode_composite(r, size); });
    ImageResult composite = g.failed ? ImageResult(err(MediaError::invalid_image("PSD decoding error: " +
                                                                                 g.fault.value_or("unknown error"))))
                                     : std::move(*g.value);
    if (composite) return composite;
    log::warn(kPsdTarget, "Failed to decode PSD image data", {{"error", composite.error().debug()}});
    // The composite decoder has moved the reader, and the thumbnail walk expects the file
    // signature first.
    if (auto s = r.seek(0); !s) return err(MediaError::io(s.error()));
    auto t = read_psd_thumbnail(r);
    // The caller gets the thumbnail's error here; the composite's is only in the log.
    if (!t) return err(MediaError::io(std::move(t).error()));
    return std::move(*t);
}

}  // namespace

ImageResult decode_psd(std::span<const std::uint8_t> data) {
    MemReader r(data);
    return decode_from(r, data.size());
}

ImageResult decode_file(platform::FileSystem& files, const std::string& path) {
    auto f = FileReader::open(files, path);
    if (!f) return err(MediaError::io(f.error()));
    // The composite decoder checks section lengths against this size, so it must be known before
    // decoding starts.
    auto size = f->size();
    if (!size) return err(MediaError::io(size.error()));
    return decode_from(*f, *size);
}

}  // namespace vellora::media::images::psd
