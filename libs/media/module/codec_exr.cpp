// OpenEXR through its RGBA interface over memory. The library reports errors
// by exceptions; they end here as the Failed status with the library's text.
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "libs/media/module/api.h"

namespace vellora::media::module {
namespace {

// Reads from the caller's bytes without owning them, so they must outlive the stream and the file
// opened on it.
class MemStream final : public Imf::IStream {
public:
    MemStream(const std::uint8_t* data, std::size_t size) : Imf::IStream("memory"), data_(data), size_(size) {}
    bool read(char c[], int n) override {
        // pos_ never exceeds size_, thanks to this check and the clamp in seekg, so the
        // subtraction cannot wrap.
        if (n < 0 || std::uint64_t(n) > size_ - pos_) throw Iex::InputExc("unexpected end of file");
        std::memcpy(c, data_ + pos_, std::size_t(n));
        pos_ += std::uint64_t(n);
        // False tells the library that the end is reached, even though this read itself got all
        // its bytes.
        return pos_ < size_;
    }
    std::uint64_t tellg() override { return pos_; }
    // A seek past the end is held at the end; the next read of any bytes then throws.
    void seekg(std::uint64_t pos) override { pos_ = std::min<std::uint64_t>(pos, size_); }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

ExrImage failed(std::string text) {
    ExrImage r;
    r.error = std::move(text);
    return r;
}

}  // namespace

ExrImage decode_exr(const std::uint8_t* data, std::size_t size, FitsBudget fits) {
    try {
        MemStream in(data, size);
        Imf::RgbaInputFile file(in, 0);  // on the caller's thread
        const Imath::Box2i dw = file.dataWindow();
        // Both corners belong to the window, hence the + 1: x from -2 to 3 is 6 wide. Widening
        // first keeps extreme corners from overflowing int.
        const std::int64_t w = std::int64_t(dw.max.x) - dw.min.x + 1, h = std::int64_t(dw.max.y) - dw.min.y + 1;
        if (w <= 0 || h <= 0) return failed("bad data window");
        // The half-float rows and the float image together stay inside the budget.
        if (!fits(std::uint64_t(w), std::uint64_t(h), 16 + 8)) {
            ExrImage r;
            r.status = ExrImage::Status::OverBudget;
            return r;
        }
        Imf::Array2D<Imf::Rgba> px(h, w);
        // The library finds pixel (x, y) at base + x + y * w, so the base is moved back until the
        // window's corner falls on px[0][0]. With a corner of (2, 1) and w = 10 it moves back by
        // 12.
        file.setFrameBuffer(&px[0][0] - dw.min.x - std::int64_t(dw.min.y) * w, 1, std::size_t(w));
        file.readPixels(dw.min.y, dw.max.y);
        const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
        const std::uint32_t n = alpha ? 4 : 3;
        ExrImage out;
        out.status = ExrImage::Status::Decoded;
        out.width = std::uint32_t(w);
        out.height = std::uint32_t(h);
        out.alpha = alpha;
        // n floats of 4 bytes for each pixel, rows unpadded: 2 by 2 with alpha takes 64 bytes.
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
        return failed(e.what());
    } catch (...) {
        return failed("decoding failed");
    }
}

}  // namespace vellora::media::module
