#include "libs/media/images/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>

#include "base/log.h"
#include "libs/media/guard.h"
#include "platform/decode_budget.h"
#include "platform/scaled_decode.h"

namespace vellora::media::images::webp {
namespace {

MediaError webp_fail(const std::string& t) { return MediaError::webp("WebP error: " + t); }

MediaResult<WebPDecoderConfig> decoder_config(std::span<const std::uint8_t> data) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return err(MediaError::webp("Library version mismatch"));
    // libwebp takes a null pointer as a bad argument; empty data is "not enough data".
    static const std::uint8_t kNone = 0;
    VP8StatusCode st = WebPGetFeatures(data.empty() ? &kNone : data.data(), data.size(), &config.input);
    if (st != VP8_STATUS_OK) return err(webp_fail("Failed to get features: " + std::to_string(int(st))));
    return config;
}

// An extended file's size is its canvas, which a header alone can declare:
// the picture's own bitstream header must be there before the canvas is
// allocated. A simple file's size already comes from its bitstream.
bool still_bitstream_present(std::span<const std::uint8_t> data) {
    if (data.size() < 16 || std::memcmp(data.data() + 12, "VP8X", 4) != 0) return true;
    WebPData wd{data.data(), data.size()};
    WebPDemuxState state;
    WebPDemuxer* demux = WebPDemuxPartial(&wd, &state);
    if (!demux) return false;
    bool present = false;
    WebPIterator it;
    if (WebPDemuxGetFrame(demux, 1, &it)) {
        int fw = 0, fh = 0;
        present = it.fragment.bytes && WebPGetInfo(it.fragment.bytes, it.fragment.size, &fw, &fh) != 0;
        WebPDemuxReleaseIterator(&it);
    }
    WebPDemuxDelete(demux);
    return present;
}

// Bytes per pixel the codec holds beside the output while it decodes: a
// lossless picture (or a lossy one's alpha plane) is decoded whole into a
// buffer of its own first, up to four bytes a pixel, one more for the alpha
// plane itself. A format the features leave open counts as the worst.
std::uint64_t codec_bytes_per_pixel(const WebPBitstreamFeatures& f) {
    if (f.format == 1) return f.has_alpha ? 5 : 0;
    return f.format == 2 ? 4 : 5;
}

MediaError over_budget(std::uint64_t w, std::uint64_t h) {
    return webp_fail("Image of " + std::to_string(w) + "x" + std::to_string(h) + " exceeds the decoding memory limit");
}

}  // namespace

MediaResult<Rgba> decode_webp_rgba(std::span<const std::uint8_t> data, std::uint32_t limit, bool turned) {
    auto cfg = decoder_config(data);
    if (!cfg) return err(std::move(cfg).error());
    WebPDecoderConfig& config = *cfg;
    const auto w = std::uint64_t(config.input.width), h = std::uint64_t(config.input.height);
    // The canvas is checked against the budget before anything is allocated.
    if (!platform::fits_decode_budget(w, h, 4)) return err(over_budget(w, h));
    const std::uint64_t codec = codec_bytes_per_pixel(config.input);

    if (config.input.has_animation) {
        // Taken only where the animation decoder's two canvases, the codec's
        // buffer and a copy would fit the budget at once, so that the files
        // accepted stay the ones that decoder could show.
        if (!platform::fits_decode_budget(w, h, 12 + codec)) return err(over_budget(w, h));
        // Only the first frame is shown, and it is a key frame: the codec
        // draws it on a canvas cleared to transparent, as the animation
        // decoder would, without that decoder's two canvases beside the copy.
        WebPData wd{data.data(), data.size()};
        struct Demux {
            WebPDemuxer* d;
            ~Demux() {
                if (d) WebPDemuxDelete(d);
            }
        } demux{WebPDemux(&wd)};
        if (!demux.d || WebPDemuxGetI(demux.d, WEBP_FF_FRAME_COUNT) == 0)
            return err(webp_fail("WebPAnimDecoderGetInfo failed"));
        const std::uint32_t cw = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
        const std::uint32_t ch = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
        if (!platform::fits_decode_budget(cw, ch, 12 + codec)) return err(webp_fail("WebPAnimDecoderGetInfo failed"));
        WebPIterator it;
        if (!WebPDemuxGetFrame(demux.d, 1, &it)) return err(webp_fail("Failed to call WebPAnimDecoderGetNext"));
        struct Frame {
            WebPIterator* it;
            ~Frame() { WebPDemuxReleaseIterator(it); }
        } frame{&it};
        if (it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0 ||
            std::uint64_t(it.x_offset) + std::uint64_t(it.width) > cw ||
            std::uint64_t(it.y_offset) + std::uint64_t(it.height) > ch)
            return err(webp_fail("Failed to call WebPAnimDecoderGetNext"));
        WebPDecoderConfig fc;
        if (!WebPInitDecoderConfig(&fc)) return err(MediaError::webp("Library version mismatch"));
        fc.output.colorspace = MODE_RGBA;
        fc.output.is_external_memory = 1;
        fc.options.use_threads = 0;
        // A frame that covers the whole canvas is the whole picture: the
        // codec draws it straight at the size asked for, and only its own
        // buffer (a lossless frame's, an alpha plane) has the canvas's size.
        std::uint32_t tw = cw, th = ch;
        if (limit != 0 && it.x_offset == 0 && it.y_offset == 0 && std::uint32_t(it.width) == cw &&
            std::uint32_t(it.height) == ch)
            platform::scaled_size(cw, ch, limit, tw, th, turned);
        Rgba out;
        if (tw != cw || th != ch) {
            if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &fc.input) != VP8_STATUS_OK)
                return err(webp_fail("Failed to call WebPAnimDecoderGetNext"));
            const std::uint64_t frame_codec = codec_bytes_per_pixel(fc.input);
            // The result, the scaler's rows, which span the canvas, and the codec's own buffer.
            if (!fits_budget(tw, th, 4) || !fits_budget(cw, 64, 4) || (frame_codec && !fits_budget(cw, ch, frame_codec)))
                return err(over_budget(w, h));
            out.width = tw;
            out.height = th;
            out.pixels.assign(std::size_t(tw) * th * 4, 0);
            fc.options.use_scaling = 1;
            fc.options.scaled_width = int(tw);
            fc.options.scaled_height = int(th);
            fc.output.u.RGBA.rgba = out.pixels.data();
            fc.output.u.RGBA.stride = int(std::size_t(tw) * 4);
            fc.output.u.RGBA.size = out.pixels.size();
        } else {
            if (!fits_budget(w, h, 12 + codec)) return err(over_budget(w, h));
            out.width = cw;
            out.height = ch;
            out.pixels.assign(std::size_t(cw) * ch * 4, 0);
            const std::size_t stride = std::size_t(cw) * 4;
            fc.output.u.RGBA.rgba =
                out.pixels.data() + std::size_t(it.y_offset) * stride + std::size_t(it.x_offset) * 4;
            fc.output.u.RGBA.stride = int(stride);
            fc.output.u.RGBA.size = stride * std::size_t(it.height);
        }
        const VP8StatusCode st = WebPDecode(it.fragment.bytes, it.fragment.size, &fc);
        WebPFreeDecBuffer(&fc.output);
        if (st != VP8_STATUS_OK) return err(webp_fail("Failed to call WebPAnimDecoderGetNext"));
        return out;
    }

    if (!still_bitstream_present(data)) return err(webp_fail("Failed to decode file: " + std::to_string(int(VP8_STATUS_NOT_ENOUGH_DATA))));
    config.output.colorspace = MODE_RGBA;
    Rgba out;
    out.width = std::uint32_t(w);
    out.height = std::uint32_t(h);
    // A bitstream header can declare a canvas far larger than the file could
    // fill. Such a file decodes into the codec's own buffer, whose pages are
    // touched only as rows land, and is copied out once it decoded; the
    // others decode straight into the result.
    if (w * h * 4 / 1024 > data.size()) {
        // The codec's output, its own buffer and the copy are alive at once:
        // all within the budget, checked before the codec allocates any.
        if (!fits_budget(w, h, 8 + codec)) return err(over_budget(w, h));
        config.output.is_external_memory = 0;
        VP8StatusCode st = WebPDecode(data.data(), data.size(), &config);
        if (st != VP8_STATUS_OK) {
            WebPFreeDecBuffer(&config.output);
            return err(webp_fail("Failed to decode file: " + std::to_string(int(st))));
        }
        const std::uint8_t* src = config.output.u.RGBA.rgba;
        const std::size_t stride = std::size_t(config.output.u.RGBA.stride), row = std::size_t(w) * 4;
        out.pixels.resize(row * std::size_t(h));
        for (std::size_t y = 0; y < h; ++y) std::memcpy(&out.pixels[y * row], src + y * stride, row);
        WebPFreeDecBuffer(&config.output);
        return out;
    }
    // The result and what the codec holds beside it.
    if (!fits_budget(w, h, 4 + codec)) return err(over_budget(w, h));
    out.pixels.assign(std::size_t(w) * 4 * h, 0);
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.pixels.data();
    config.output.u.RGBA.stride = int(w * 4);
    config.output.u.RGBA.size = out.pixels.size();
    VP8StatusCode st = WebPDecode(data.data(), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (st != VP8_STATUS_OK) return err(webp_fail("Failed to decode file: " + std::to_string(int(st))));
    return out;
}

ImageResult load_webp(std::span<const std::uint8_t> data, std::uint32_t limit, bool turned) {
    auto g = run_guarded([&] { return decode_webp_rgba(data, limit, turned); });
    if (g.failed) {
        log::error("media::images::webp", "WebP decoding util");
        return err(image_error::decoding("WebP", "decoding failed"));
    }
    auto& r = *g.value;
    if (!r) return err(std::move(r).error());
    const std::uint64_t wh = std::uint64_t(r->width) * r->height;
    if (wh > std::uint64_t(-1) / 4 || wh * 4 > r->pixels.size()) return err(MediaError::webp("Unable to convert WebP data to ImageBuffer"));
    return DecodedImage{r->width, r->height, ColorType::Rgba8, std::move(r->pixels)};
}

MediaResult<std::pair<std::uint64_t, std::uint64_t>> webp_dimensions(std::span<const std::uint8_t> data) {
    auto cfg = decoder_config(data);
    if (!cfg) return err(std::move(cfg).error());
    return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t(cfg->input.width), std::uint64_t(cfg->input.height)};
}

MediaResult<std::vector<std::uint8_t>> encode_webp(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height, std::int32_t quality) {
    if (std::uint64_t(width) * height * 4 > rgba.size()) return err(webp_fail("Failed to encode image as webp"));
    std::uint8_t* out = nullptr;
    std::size_t n = WebPEncodeRGBA(rgba.data(), int(width), int(height), int(width * 4), float(quality), &out);
    if (n == 0 || !out) {
        if (out) WebPFree(out);
        return err(webp_fail("Failed to encode image as webp"));
    }
    std::vector<std::uint8_t> v(out, out + n);
    WebPFree(out);
    return v;
}

}  // namespace vellora::media::images::webp
