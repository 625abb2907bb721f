// OpenEXR through its RGBA interface over memory. The library reports errors
// by exceptions; they end here as the decoding error.
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

#include <cstring>
#include <exception>

#include "libs/media/images/decode.h"

namespace vellora::media::images {
namespace {

class MemStream final : public Imf::IStream {
public:
    explicit MemStream(std::span<const std::uint8_t> d) : Imf::IStream("memory"), d_(d) {}
    bool read(char c[], int n) override {
        // pos_ never passes the size, so the subtraction cannot wrap. A short read throws instead
        // of returning part of the data, and decode_exr turns that into its error.
        if (n < 0 || std::uint64_t(n) > d_.size() - pos_) throw Iex::InputExc("unexpected end of file");
        std::memcpy(c, d_.data() + pos_, std::size_t(n));
        pos_ += std::uint64_t(n);
        return pos_ < d_.size();
    }
    std::uint64_t tellg() override { return pos_; }
    // A seek past the end stops at the end, which keeps the rule read() relies on; the next read
    // of any bytes then throws.
    void seekg(std::uint64_t pos) override { pos_ = std::min<std::uint64_t>(pos, d_.size()); }

private:
    std::span<const std::uint8_t> d_;
    std::uint64_t pos_ = 0;
};

}  // namespace

ImageResult decode_exr(std::span<const std::uint8_t> data) {
    try {
        MemStream in(data);
        Imf::RgbaInputFile file(in, 0);  // on the caller's thread
        const Imath::Box2i dw = file.dataWindow();
        // Both corners belong to the window, hence the + 1: from -2 to 5 is 8 wide. The arithmetic
        // is 64-bit because the difference of two ints may not fit an int.
        const std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1, h = std::int64_t(dw.max.y) - dw.min.y + 1;
        if (w <= 0 || h <= 0) return err(image_error::decoding("OpenEXR", "bad data window"));
        // The half-float rows and the float image together stay inside the budget.
        if (!fits_budget(std::uint64_t(w), std::uint64_t(h), 16 + 8)) return err(image_error::limits());
        Imf::Array2D<Imf::Rgba> px(h, w);
        // The library finds pixel (x, y) at base + x + y * w, so the base is shifted to put the
        // window's first corner at px[0][0]. With w = 8 and a corner of (-2, 3) the shift is 2 -
        // 24 = -22, and -22 - 2 + 24 = 0.
        file.setFrameBuffer(&px[0][0] - dw.min.x - std::int64_t(dw.min.y) * w, 1, std::size_t(w));
        file.readPixels(dw.min.y, dw.max.y);
        const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
        const std::uint32_t n = alpha ? 4 : 3;
        DecodedImage out{std::uint32_t(w), std::uint32_t(h), alpha ? ColorType::Rgba32F : ColorType::Rgb32F, {}};
        // Four bytes for each float, with n floats a pixel; the loop below writes exactly that
        // many.
        out.pixels.resize(std::size_t(w) * std::size_t(h) * n * 4);
        float* o = reinterpret_cast<float*>(out.pixels.data());
        for (std::int64_t y = 0; y < h; ++y)
            for (std::int64_t x = 0; x < w; ++x) {
                const Imf::Rgba& p = px[y][x];
                *o++ = float(p.r);
                *o++ = float(p.g);
                *o++ = float(p.b);
                if (alpha) *o++ = float(p.a);
            }
        return out;
    } catch (const std::exception& e) {
        return err(image_error::decoding("OpenEXR", e.what()));
    } catch (...) {
        return err(image_error::decoding("OpenEXR", "decoding failed"));
    }
}

}  // namespace vellora::media::images
