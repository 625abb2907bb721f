/*
 * Makes a scaled, upright still from a video and a waveform picture from a sound track, with
 * FFmpeg's functions looked up at run time. Both paths begin in open_main_stream, which reports a
 * failed library load, so the code after it uses the function table unchecked. read_packets then
 * feeds the decoder: the video path keeps one decoded frame, scales it and turns it, while the
 * audio path resamples to mono 16-bit samples, gathers minima and maxima in a WaveformBinner and
 * passes them to render_waveform. Frames still held in the decoder are drained after the last
 * packet. The make_ functions run this work under run_guarded and turn a failure there into a
 * fixed error.
 */
#include "vellora_core/media/av_thumbnail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "libs/media/images/webp.h"
#include "platform/scaled_decode.h"
#include "vellora_core/media/image_open.h"
#include "vellora_core/media/media_probe.h"

namespace vellora::core::media {
namespace {

// The decoding calls, opened by their versioned names like the prober's.
#define VL_AV_FUNCTIONS(X)                          \
    X(avutil, av_strerror)                          \
    X(avutil, av_frame_alloc)                       \
    X(avutil, av_frame_free)                        \
    X(avutil, av_frame_unref)                       \
    X(avutil, av_frame_ref)                         \
    X(avutil, av_frame_get_buffer)                  \
    X(avutil, av_channel_layout_default)            \
    X(avutil, av_channel_layout_copy)               \
    X(avutil, av_channel_layout_uninit)             \
    X(avcodec, avcodec_alloc_context3)              \
    X(avcodec, avcodec_free_context)                \
    X(avcodec, avcodec_parameters_to_context)       \
    X(avcodec, avcodec_find_decoder)                \
    X(avcodec, avcodec_open2)                       \
    X(avcodec, avcodec_send_packet)                 \
    X(avcodec, avcodec_receive_frame)               \
    X(avcodec, av_packet_alloc)                     \
    X(avcodec, av_packet_free)                      \
    X(avcodec, av_packet_unref)                     \
    X(avformat, av_find_best_stream)                \
    X(avformat, av_read_frame)                      \
    X(swscale, sws_getContext)                      \
    X(swscale, sws_scale)                           \
    X(swscale, sws_freeContext)                     \
    X(swresample, swr_alloc_set_opts2)              \
    X(swresample, swr_init)                         \
    X(swresample, swr_free)                         \
    X(swresample, swr_convert)                      \
    X(swresample, swr_convert_frame)                \
    X(swresample, swr_get_out_samples)

// Two steps are needed because # does not expand its argument: used directly it would give the
// text LIBAVUTIL_VERSION_MAJOR instead of the number, and the library name built from it would not
// exist.
#define VL_AV_STR2(x) #x
#define VL_AV_STR(x) VL_AV_STR2(x)

// One pointer per entry of the list above, typed from the FFmpeg headers, so a call through the
// table is checked like a direct one. When failure is set, some or all of the pointers are null
// and none may be called.
struct AvFns {
#define VL_AV_FIELD(lib, fn) decltype(&::fn) fn = nullptr;
    VL_AV_FUNCTIONS(VL_AV_FIELD)
#undef VL_AV_FIELD
    std::optional<std::string> failure;
};

// Opens the five libraries, then fills the table from them, stopping at the first thing that is
// absent. The major version in each name comes from the headers compiled against, which matters
// because this code reads fields of AVFrame and AVCodecContext directly and a different major
// version may lay them out differently.
AvFns load_av() {
    AvFns out;
    struct Lib {
        const char* key;
        const char* soname;
        void* handle;
    };
    Lib libs[] = {
        {"avutil", "libavutil.so." VL_AV_STR(LIBAVUTIL_VERSION_MAJOR), nullptr},
        {"swresample", "libswresample.so." VL_AV_STR(LIBSWRESAMPLE_VERSION_MAJOR), nullptr},
        {"swscale", "libswscale.so." VL_AV_STR(LIBSWSCALE_VERSION_MAJOR), nullptr},
        {"avcodec", "libavcodec.so." VL_AV_STR(LIBAVCODEC_VERSION_MAJOR), nullptr},
        {"avformat", "libavformat.so." VL_AV_STR(LIBAVFORMAT_VERSION_MAJOR), nullptr},
    };
    // The handles are not closed, not even on an early return: the pointers in the table lead into
    // these libraries and are used for as long as the process runs.
    for (Lib& l : libs) {
        l.handle = ::dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            out.failure = std::string("FFmpeg library ") + l.soname + " could not be loaded";
            return out;
        }
    }
    auto handle = [&](std::string_view key) -> void* {
        for (const Lib& l : libs)
            if (key == l.key) return l.handle;
        return nullptr;
    };
// The first column of the list is matched as text against the keys above, so a new entry must name
// one of those five keys.
#define VL_AV_LOAD(lib, fn)                                                                \
    out.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(handle(#lib), #fn));                \
    if (!out.fn) {                                                                         \
        out.failure = std::string("FFmpeg library ") + "lib" #lib ".so has no function " #fn; \
        return out;                                                                        \
    }
    VL_AV_FUNCTIONS(VL_AV_LOAD)
#undef VL_AV_LOAD
    return out;
}

// Loaded once, on first use, and safe to call from several threads since it is a function-local
// static. A failed load is remembered as well and is not tried again until the process restarts.
const AvFns& av() {
    static const AvFns fns = load_av();
    return fns;
}

// Takes FFmpeg's negative error code. It calls into the loaded table itself, so it must not be
// used to report that the load failed; open_main_stream builds that error from the stored text.
Error av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av().av_strerror(code, buf, sizeof buf);
    return Error::wrap(ErrorKind::FfmpegError, buf, "Other { errno: " + std::to_string(code) + " }");
}

// Also the message for a video whose stated width or height is not positive, so it does not always
// mean that run_guarded reported a failure.
constexpr std::string_view kVideoPanic = "FFmpeg panics when making video thumbnail";
constexpr std::string_view kAudioPanic = "FFmpeg panics when making audio thumbnail";
// Failed reads in a row before a damaged file is given up.
constexpr int kMaxFailedReads = 100;
// Resampled samples taken from the resampler per call (2 MiB).
constexpr int kMostResampledPerCall = 1 << 20;
// Below this rate each stored sample becomes more than 2.75 resampled ones,
// so the work no longer follows the file's size: such sound is drawn for
// up to three hours (a few seconds of work), a longer track is refused.
constexpr int kLowSampleRate = 8000;
// 3 x 3600 x 22050 = 238,140,000 samples, counted after resampling, so the limit is the same three
// hours for each input rate below 8000.
constexpr std::uint64_t kMostLowRateSamples = 3ull * 3600 * kWaveformSampleRate;

// These FFmpeg functions take the address of the pointer and set it to null. Here that is the
// deleter's own copy, which is enough as unique_ptr has already let go of it. sws_freeContext
// differs and takes the pointer itself.
struct CodecFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { av().sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { av().swr_free(&s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// `stream` is an index into input->streams and selects the packets read_packets passes on; the
// decoder was opened for that same stream, so the three belong together.
struct Opened {
    InputPtr input;
    CodecPtr codec;
    int stream = -1;
};

// The input, its main stream of the kind and an open decoder for it.
Result<Opened, Error> open_main_stream(const std::string& path, AVMediaType kind, platform::FileSystem& files) {
    // The one check of the load. It has to come before any other use of the table, including
    // av_error.
    if (av().failure) return err(Error::with_text(ErrorKind::FfmpegError, *av().failure));
    Opened o;
    VL_TRY_ASSIGN(o.input, open_input(path, files));
    // With both hints at -1 FFmpeg picks the stream it ranks best of this kind, which need not be
    // the first one. A negative answer, such as for a file with no such stream, is the error code
    // itself.
    o.stream = av().av_find_best_stream(o.input.get(), kind, -1, -1, nullptr, 0);
    if (o.stream < 0) return err(av_error(o.stream));
    o.codec.reset(av().avcodec_alloc_context3(nullptr));
    if (!o.codec) return err(av_error(AVERROR(ENOMEM)));
    // Copies size, sample rate, channel layout and codec setup data from the stream into the
    // context. It must precede avcodec_open2, as many decoders cannot start without that data.
    int rc = av().avcodec_parameters_to_context(o.codec.get(), o.input->streams[o.stream]->codecpar);
    if (rc < 0) return err(av_error(rc));
    const AVCodec* dec = av().avcodec_find_decoder(o.codec->codec_id);
    if (!dec) return err(av_error(AVERROR_DECODER_NOT_FOUND));
    rc = av().avcodec_open2(o.codec.get(), dec, nullptr);
    if (rc < 0) return err(av_error(rc));
    return o;
}

// Calls `on_packet` with each packet of the stream, in file order, until it
// answers false or the file ends; failed reads in a row end it after a bound.
template <class F>
void read_packets(Opened& o, AVPacket* pkt, F&& on_packet) {
    int failed = 0;
    while (true) {
        const int rc = av().av_read_frame(o.input.get(), pkt);
        if (rc == AVERROR_EOF) return;
        if (rc < 0) {
            // Giving up looks to the caller like the end of the file: no error is returned, and
            // what was decoded so far is still used. Only failures in a row count, since a good
            // read of any stream resets the counter.
            if (++failed >= kMaxFailedReads) return;
            continue;
        }
        failed = 0;
        const bool ours = pkt->stream_index == o.stream;
        // Packets of other streams are skipped without asking the callback. The packet is released
        // right after the call, so a callback must not keep the pointer.
        const bool go_on = !ours || on_packet(pkt);
        av().av_packet_unref(pkt);
        if (!go_on) return;
    }
}

// An RGBA picture turned clockwise by 90, 180 or 270 degrees (others: as it is).
DecodedImage turned(DecodedImage img, int turn) {
    // Expects four bytes a pixel and exactly width x height pixels, since the output buffer takes
    // its size from the input's. A quarter turn swaps the sides. For a 4 x 2 picture turned by 90,
    // the top left pixel (0, 0) goes to (1, 0), the top right of the 2 x 4 result; turned by 270
    // it goes to (0, 3), the bottom left.
    if (turn != 90 && turn != 180 && turn != 270) return img;
    const std::uint32_t w = img.width, h = img.height;
    const bool quarter = turn != 180;
    DecodedImage out{quarter ? h : w, quarter ? w : h, ColorType::Rgba8, std::vector<std::uint8_t>(img.pixels.size())};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t nx = y, ny = w - 1 - x;  // 270
            if (turn == 90) {
                nx = h - 1 - y;
                ny = x;
            } else if (turn == 180) {
                nx = w - 1 - x;
                ny = h - 1 - y;
            }
            std::memcpy(&out.pixels[(std::size_t(ny) * out.width + nx) * 4], &img.pixels[(std::size_t(y) * w + x) * 4], 4);
        }
    return out;
}

// Picks a frame, scales it in its stored orientation and turns it last, so the size computed here
// is that of the unturned picture.
Result<DecodedImage, Error> video_frame(const std::string& path, std::uint32_t width, platform::FileSystem& files) {
    VL_TRY_ASSIGN(Opened o, open_main_stream(path, AVMEDIA_TYPE_VIDEO, files));
    AVCodecContext* c = o.codec.get();
    if (c->pix_fmt == AV_PIX_FMT_NONE) return err(Error::with_text(ErrorKind::InvalidVideo, "Unable to detect pixel format"));
    if (c->width <= 0 || c->height <= 0) return err(Error::with_text(ErrorKind::InvalidVideo, std::string(kVideoPanic)));
    const std::uint32_t w = std::uint32_t(c->width), h = std::uint32_t(c->height);
    // The frame is shown turned by the stream's display matrix: `width` is
    // the width of the turned picture, so a quarter turn bounds the height.
    const int turn = display_rotation(o.input->streams[o.stream]);
    // True for 90 and 270. A 1920 x 1080 frame with a quarter turn is shown as 1080 x 1920, so
    // those are the sides given to fitted_size, and its answer is swapped back to give the
    // scaler's target tw x th.
    const bool quarter = turn % 180 == 90;
    const auto [shown_w, shown_h] = quarter ? platform::fitted_size(width, h, w) : platform::fitted_size(width, w, h);
    const std::uint32_t tw = quarter ? shown_h : shown_w;
    const std::uint32_t th = quarter ? shown_w : shown_h;
    std::unique_ptr<SwsContext, SwsFree> sws(av().sws_getContext(int(w), int(h), c->pix_fmt, int(tw), int(th),
                                                                  AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                                                  nullptr));
    if (!sws) return err(av_error(AVERROR(EINVAL)));
    PacketPtr pkt(av().av_packet_alloc());
    FramePtr frame(av().av_frame_alloc());
    FramePtr kept(av().av_frame_alloc());
    if (!pkt || !frame || !kept) return err(av_error(AVERROR(ENOMEM)));
    bool have = false;
    // go_on turns false once a key frame has been seen, and `have` says that some frame is kept.
    // `chosen` tells the drain after the loop whether a choice is still open.
    bool go_on = true;
    bool chosen = false;
    int packets = 0;
    // Weighs the decoded frame against the kept one; true once the choice is made.
    auto take = [&] {
        const bool key = frame->key_frame != 0;
        // Until a key frame turns up each newer frame replaces the kept one, so a stretch without
        // key frames yields its last frame. A kept key frame gives way only to another key frame.
        if (!have || key || !kept->key_frame) {
            av().av_frame_unref(kept.get());
            av().av_frame_ref(kept.get(), frame.get());
            have = true;
        }
        av().av_frame_unref(frame.get());
        // The choice ends one frame after the first key frame. For frames P, K, P the K is kept
        // and the last P ends it; for K, K the second K is kept.
        if (!go_on) return true;
        go_on = !key;
        return false;
    };
    read_packets(o, pkt.get(), [&](AVPacket* p) {
        // The 1001st packet of this stream ends the search without being decoded. It leaves
        // `packets` at 1001, which also skips the drain below, and the best frame so far is used.
        if (++packets > 1000) return false;
        (void)av().avcodec_send_packet(c, p);
        // A negative answer usually means that the decoder wants more input before it can give a
        // frame, so reading goes on.
        if (av().avcodec_receive_frame(c, frame.get()) < 0) return true;
        chosen = take();
        return !chosen;
    });
    // A video that ends this early may still have its frames in the decoder
    // (reordered frames come out late, a one-frame video's only frame too).
    if (!chosen && packets <= 1000) {
        (void)av().avcodec_send_packet(c, nullptr);
        while (!chosen && av().avcodec_receive_frame(c, frame.get()) >= 0) chosen = take();
    }
    if (!have) return err(av_error(AVERROR_EOF));
    // The scaler was set up for w x h before decoding began. A frame whose size changed in
    // mid-stream would make it read outside the frame's planes, so such a video is refused.
    if (kept->format != c->pix_fmt || kept->width != int(w) || kept->height != int(h))
        return err(av_error(AVERROR_INPUT_CHANGED));
    FramePtr out(av().av_frame_alloc());
    if (!out) return err(av_error(AVERROR(ENOMEM)));
    out->format = AV_PIX_FMT_RGBA;
    out->width = int(tw);
    out->height = int(th);
    // Rows are aligned to 32 bytes, so linesize can be larger than the pixels need. At 455 pixels
    // a row holds 1820 bytes, which is no multiple of 32; the copy below goes row by row to drop
    // that padding.
    int rc = av().av_frame_get_buffer(out.get(), 32);
    if (rc < 0) return err(av_error(rc));
    rc = av().sws_scale(sws.get(), kept->data, kept->linesize, 0, int(h), out->data, out->linesize);
    if (rc < 0) return err(av_error(rc));
    std::vector<std::uint8_t> rgba(std::size_t(tw) * th * 4);
    for (std::uint32_t y = 0; y < th; ++y)
        std::copy_n(out->data[0] + std::size_t(y) * out->linesize[0], std::size_t(tw) * 4, &rgba[std::size_t(y) * tw * 4]);
    return turned(DecodedImage{tw, th, ColorType::Rgba8, std::move(rgba)}, turn);
}

// The size returned is that of the turned frame, so it matches the encoded picture as shown.
Result<EncodedThumbnail, Error> video_thumbnail(const std::string& path, std::uint32_t width, platform::FileSystem& files) {
    VL_TRY_ASSIGN(DecodedImage frame, video_frame(path, width, files));
    auto webp = ::vellora::media::images::webp::encode_webp(frame.pixels, frame.width, frame.height, 75);
    if (!webp) return err(from_media_error(webp.error()));
    return EncodedThumbnail{"image/webp", std::move(*webp), frame.width, frame.height};
}

Result<EncodedThumbnail, Error> audio_thumbnail(const std::string& path, platform::FileSystem& files) {
    VL_TRY_ASSIGN(Opened o, open_main_stream(path, AVMEDIA_TYPE_AUDIO, files));
    AVCodecContext* c = o.codec.get();
    // FFmpeg gives the duration in microseconds, and a negative value when it is unknown. That
    // becomes 0, which makes the binner work with merging bins.
    const double duration = o.input->duration > 0 ? double(o.input->duration) / 1000000.0 : 0.0;
    AVChannelLayout in_layout{};
    // Some files give only a number of channels and no order. The resampler needs a real layout,
    // so the default one for that number is used, with at least one channel.
    const bool missing = c->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC;
    if (missing) {
        av().av_channel_layout_default(&in_layout, std::max(1, c->ch_layout.nb_channels));
    } else if (av().av_channel_layout_copy(&in_layout, &c->ch_layout) < 0) {
        return err(av_error(AVERROR(ENOMEM)));
    }
    // in_layout may own memory and is read again by `convert` for later frames, so it is released
    // only when the function returns.
    std::unique_ptr<AVChannelLayout, void (*)(AVChannelLayout*)> layout_guard(
        &in_layout, [](AVChannelLayout* l) { av().av_channel_layout_uninit(l); });
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = av().swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16P, int(kWaveformSampleRate), &in_layout,
                                      c->sample_fmt, c->sample_rate, 0, nullptr);
    std::unique_ptr<SwrContext, SwrFree> swr(raw);
    if (rc < 0 || !swr) return err(av_error(rc < 0 ? rc : AVERROR(EINVAL)));
    rc = av().swr_init(swr.get());
    if (rc < 0) return err(av_error(rc));

    WaveformBinner bins(duration);
    FramePtr pcm(av().av_frame_alloc());
    PacketPtr pkt(av().av_packet_alloc());
    FramePtr frame(av().av_frame_alloc());
    if (!pcm || !pkt || !frame) return err(av_error(AVERROR(ENOMEM)));
    pcm->format = AV_SAMPLE_FMT_S16P;
    pcm->sample_rate = int(kWaveformSampleRate);
    pcm->ch_layout = mono;
    // Allocates the largest output once. `convert` then lowers nb_samples for each call, which
    // must never exceed this value or the resampler would write past the buffer.
    pcm->nb_samples = kMostResampledPerCall;
    rc = av().av_frame_get_buffer(pcm.get(), 0);
    if (rc < 0) return err(av_error(rc));
    const bool low_rate = c->sample_rate < kLowSampleRate;
    // Resamples one decoded frame (none: what the resampler still holds); the
    // resampler refuses a frame whose layout, rate or format has changed.
    auto convert = [&](AVFrame* in) -> Result<void, Error> {
        // A frame without a channel order would look to the resampler like a changed layout and be
        // refused. With the same number of channels it is labelled with the layout the resampler
        // was set up for; with another number it is left alone and refused.
        if (in && in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && in->ch_layout.nb_channels == in_layout.nb_channels) {
            av().av_channel_layout_uninit(&in->ch_layout);
            if (av().av_channel_layout_copy(&in->ch_layout, &in_layout) < 0) return err(av_error(AVERROR(ENOMEM)));
        }
        // An upper estimate that includes samples the resampler still holds from earlier frames,
        // not the exact number to come.
        const int room = av().swr_get_out_samples(swr.get(), in ? in->nb_samples : 0);
        if (room < 0) return err(av_error(room));
        if (room == 0) return {};
        // A frame at a tiny stated rate is taken in parts, never its whole
        // upsampled length at once.
        const int part = std::min(room, kMostResampledPerCall);
        pcm->nb_samples = part;
        // Returns zero or an error, not a count: the number of samples produced is left in
        // pcm->nb_samples. The swr_convert call further down does return the count, which is then
        // stored there so that both go through the same loop.
        int got = av().swr_convert_frame(swr.get(), pcm.get(), in);
        while (true) {
            if (got < 0) return err(av_error(got));
            got = pcm->nb_samples;
            const auto* samples = reinterpret_cast<const std::int16_t*>(pcm->extended_data[0]);
            for (int i = 0; i < got; ++i) bins.add(samples[i]);
            if (low_rate && bins.count() > kMostLowRateSamples) return err(av_error(AVERROR_INVALIDDATA));
            // A part that is not full means the resampler has no more to give for now. A frame of
            // 8192 samples at 100 a second becomes about 1,806,336 samples: one full part of
            // 1,048,576, then a second of about 757,760 that ends the loop.
            if (got < part) return {};
            // What the frame gave beyond this part: an input of no samples
            // takes it out without ending the stream.
            got = av().swr_convert(swr.get(), pcm->extended_data, part,
                                   in ? const_cast<const std::uint8_t**>(in->extended_data) : nullptr, 0);
            pcm->nb_samples = std::max(got, 0);
        }
    };
    std::optional<Error> failure;
    read_packets(o, pkt.get(), [&](AVPacket* p) {
        (void)av().avcodec_send_packet(c, p);
        // One packet can hold several frames, so the decoder is emptied before the next packet is
        // sent. A packet it cannot decode just yields no frame here, and the rest of the track is
        // still drawn.
        while (av().avcodec_receive_frame(c, frame.get()) >= 0) {
            auto r = convert(frame.get());
            av().av_frame_unref(frame.get());
            if (!r) {
                // The callback can only answer whether to go on, so the error is carried out
                // through this variable and returned after the reading stops.
                failure = r.error();
                return false;
            }
        }
        return true;
    });
    if (failure) return err(*failure);
    // What the decoder and the resampler still hold belongs to the picture too.
    (void)av().avcodec_send_packet(c, nullptr);
    while (av().avcodec_receive_frame(c, frame.get()) >= 0) {
        auto r = convert(frame.get());
        av().av_frame_unref(frame.get());
        if (!r) return err(r.error());
    }
    // Must come after the decoder is empty: a null input tells the resampler that the sound has
    // ended and makes it release its last delayed samples.
    VL_TRY(convert(nullptr));
    // A track that gave no samples at all is an error, while a silent one still gets a picture,
    // though an empty one.
    if (bins.count() == 0) return err(Error::with_text(ErrorKind::Waveform, "Invalid size of 'bin_size'"));
    const std::vector<std::uint8_t> px = render_waveform(bins.finish());
    auto webp = ::vellora::media::images::webp::encode_webp(px, kWaveformWidth, kWaveformHeight, 50);
    if (!webp) return err(from_media_error(webp.error()));
    return EncodedThumbnail{"image/webp", std::move(*webp), kWaveformWidth, kWaveformHeight};
}

}  // namespace

// For 10 seconds: 220,500 samples / 480 = 459.4, so 459. Never less than 1, because the binner
// would not close a bin of size 0 and bin_samples steps by this size. Zero, negative and NaN
// durations all give 1, as std::max keeps its first argument when compared with NaN.
std::uint32_t waveform_bin_size(double duration_seconds) {
    const double samples = std::max(0.0, duration_seconds) * kWaveformSampleRate;
    const double b = std::round(samples / kWaveformWidth);
    if (!(b >= 1)) return 1;
    if (b > double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(b);
}

// Without a duration the bins start at 46 samples, what waveform_bin_size gives for one second
// (22050 / 480 = 45.9), and grow by merging.
WaveformBinner::WaveformBinner(double stated_seconds)
    : bin_(stated_seconds > 0 ? waveform_bin_size(stated_seconds) : 46), fixed_(stated_seconds > 0) {}

// Bins kept before a stated duration is no longer believed: a file far
// longer than its header says is drawn with merging bins instead.
constexpr std::size_t kMostFixedBins = 64 * std::size_t(kWaveformWidth);

// The lowest 16-bit value is taken as -32767, so the peak is at most 32767 and both signs share
// one range. The first sample of a bin opens it and later ones widen it. Bins are merged only when
// the current one has just been filled, so that merged bins all cover the same number of samples.
void WaveformBinner::add(std::int16_t s) {
    const int v = s == std::numeric_limits<std::int16_t>::min() ? -32767 : s;
    peak_ = std::max(peak_, std::abs(v));
    if (filled_ == 0) {
        min_.push_back(v);
        max_.push_back(v);
    } else {
        min_.back() = std::min(min_.back(), v);
        max_.back() = std::max(max_.back(), v);
    }
    ++count_;
    if (++filled_ == bin_) {
        filled_ = 0;
        // At 64 x 480 = 30,720 bins the stated duration is dropped. The loop below then halves
        // that six times, to 480 bins each covering 64 times as many samples.
        if (fixed_ && min_.size() >= kMostFixedBins) fixed_ = false;
        while (!fixed_ && min_.size() >= 2 * kWaveformWidth) merge();
    }
}

// Scales by the loudest sample, so quiet tracks fill the height too: with a peak of 16000, -8000
// becomes -0.5. Pure silence has no peak to divide by and gives NaN, which render_waveform draws
// as nothing. A last bin that is only partly filled is included.
WaveformBins WaveformBinner::finish() const {
    WaveformBins out;
    out.bin_size = bin_;
    const float peak = peak_ == 0 ? 0.f : float(peak_);
    for (std::size_t i = 0; i < min_.size(); ++i) {
        out.min.push_back(peak == 0 ? std::nanf("") : float(min_[i]) / peak);
        out.max.push_back(peak == 0 ? std::nanf("") : float(max_[i]) / peak);
    }
    return out;
}

// Joins neighbours, keeping the lower minimum and the higher maximum, so no peak is lost. With an
// odd number of bins the last one is paired with itself.
void WaveformBinner::merge() {
    std::vector<int> mn, mx;
    for (std::size_t i = 0; i < min_.size(); i += 2) {
        const std::size_t j = std::min(i + 1, min_.size() - 1);
        mn.push_back(std::min(min_[i], min_[j]));
        mx.push_back(std::max(max_[i], max_[j]));
    }
    min_ = std::move(mn);
    max_ = std::move(mx);
    bin_ *= 2;
}

// A bin size of 0 is raised to 1, otherwise the loop would not advance. The last bin may cover
// fewer samples than the others, and samples beyond `bins` bins are ignored.
WaveformBins bin_samples(std::span<const float> samples, std::uint32_t bin_size, std::uint32_t bins) {
    WaveformBins out;
    out.bin_size = std::max<std::uint32_t>(1, bin_size);
    for (std::size_t i = 0; i < samples.size() && out.min.size() < bins; i += out.bin_size) {
        float mn = samples[i], mx = samples[i];
        for (std::size_t k = i; k < std::min<std::size_t>(samples.size(), i + out.bin_size); ++k) {
            mn = std::min(mn, samples[k]);
            mx = std::max(mx, samples[k]);
        }
        out.min.push_back(mn);
        out.max.push_back(mx);
    }
    return out;
}

// No bins or a zero side gives a fully transparent picture, or an empty buffer when a side is
// zero.
std::vector<std::uint8_t> render_waveform(const WaveformBins& bins, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> px(std::size_t(width) * height * 4, 0);
    const std::size_t n = bins.min.size();
    if (n == 0 || width == 0 || height == 0) return px;
    // The bins spread evenly over the columns.
    for (std::uint32_t x = 0; x < width; ++x) {
        // Column x covers the bins from x * n / width up to (x + 1) * n / width. With 960 bins and
        // 480 columns each takes two. With 120 bins the range is often empty, so it is widened to
        // one bin and four columns share each.
        const std::size_t lo = std::size_t(std::uint64_t(x) * n / width);
        std::size_t hi = std::size_t(std::uint64_t(x + 1) * n / width);
        if (hi <= lo) hi = lo + 1;
        if (lo >= n) break;
        float mn = bins.min[lo], mx = bins.max[lo];
        for (std::size_t i = lo; i < std::min(hi, n); ++i) {
            mn = std::min(mn, bins.min[i]);
            mx = std::max(mx, bins.max[i]);
        }
        auto scale = [&](float v) -> std::int64_t {
            // NaN puts both ends of the bar at 0, so no row is drawn.
            if (std::isnan(v)) return 0;
            // Clamped before the cast: samples from outside may be infinite.
            const double y = std::floor((double(v) + 1.0) * height / 2.0);
            // Maps [-1, 1] to [0, height]: at height 240, 0 gives 120 and 0.5 gives 180. Clamping
            // also keeps the rows below inside the pixel buffer.
            return std::int64_t(std::clamp(y, 0.0, double(height)));
        };
        const std::int64_t ymax = scale(mx), ymin = scale(mn);
        // Rows count from the top while the scale counts from the bottom, hence the subtraction. A
        // bar from -0.5 to 0.5 at height 240 fills rows 60 to 179. If both ends fall on the same
        // step the column stays empty.
        for (std::int64_t row = std::int64_t(height) - ymax; row < std::int64_t(height) - ymin; ++row) {
            std::uint8_t* p = &px[(std::size_t(row) * width + x) * 4];
            p[0] = 113;
            p[1] = 92;
            p[2] = 255;
            p[3] = 255;
        }
    }
    return px;
}

// Only a failure reported by run_guarded is replaced by the fixed text. An ordinary error, such as
// an absent decoder, is inside the returned value and passes through unchanged.
Result<EncodedThumbnail, Error> make_video_thumbnail(const std::string& path, std::uint32_t limit,
                                                     platform::FileSystem& files) {
    auto g = run_guarded([&] { return video_thumbnail(path, limit, files); });
    if (g.failed) return err(Error::with_text(ErrorKind::InvalidVideo, std::string(kVideoPanic)));
    return std::move(*g.value);
}

Result<DecodedImage, Error> make_video_frame(const std::string& path, std::uint32_t limit, platform::FileSystem& files) {
    auto g = run_guarded([&] { return video_frame(path, limit, files); });
    if (g.failed) return err(Error::with_text(ErrorKind::InvalidVideo, std::string(kVideoPanic)));
    return std::move(*g.value);
}

Result<EncodedThumbnail, Error> make_audio_thumbnail(const std::string& path, platform::FileSystem& files) {
    auto g = run_guarded([&] { return audio_thumbnail(path, files); });
    if (g.failed) return err(Error::with_text(ErrorKind::InvalidAudio, std::string(kAudioPanic)));
    return std::move(*g.value);
}

}  // namespace vellora::core::media
