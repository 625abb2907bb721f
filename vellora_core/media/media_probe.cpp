#include "vellora_core/media/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "libs/codec/value.h"

namespace vellora::core::media {
namespace {

Error ffmpeg_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return Error::wrap(ErrorKind::FfmpegError, buf, "Other { errno: " + std::to_string(code) + " }");
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = std::uint8_t(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((std::uint8_t(s[i + k]) >> 6) != 0x2) return false;
        if (n == 2 && c < 0xC2) return false;
        i += n;
    }
    return true;
}

bool ieq_prefix(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::tolower(std::uint8_t(s[i])) != p[i]) return false;
    return true;
}

// Tags the library does not keep: six container bookkeeping names (any case),
// names starting with "_" and vendor keys starting with "com." (any case).
bool skipped_tag(std::string_view key) {
    for (std::string_view n : {"major_brand", "minor_version", "compatible_brands", "creation_time", "handler_name",
                               "encoder"})
        if (key.size() == n.size() && ieq_prefix(key, n)) return true;
    return ieq_prefix(key, "_") || ieq_prefix(key, "com.");
}

std::optional<std::string> codec_tag_text(std::uint32_t tag) {
    if (tag == 0) return std::nullopt;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        if (std::isalnum(std::uint8_t(c)) || c == '+' || c == '-' || c == '.' || c == '_') out += c;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<Rational> rational(AVRational r) {
    if (r.num == 0 || r.den == 0) return std::nullopt;
    return Rational{r.num, r.den};
}

std::optional<std::string> name_or_none(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

const char* chroma_word(AVChromaLocation loc) {
    static constexpr const char* kWords[] = {"Unspecified", "Left", "Center", "TopLeft", "Top", "BottomLeft", "Bottom"};
    int v = int(loc);
    return v >= 0 && v < 7 ? kWords[v] : "Unspecified";
}

struct CodecCtx {
    AVCodecContext* ctx = nullptr;
    bool opened = false;
    ~CodecCtx() {
        if (opened) avcodec_close(ctx);
        avcodec_free_context(&ctx);
    }
};

template <class Rec>
void fill_common(Rec& rec, const AVCodecParameters* par) {
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id); d && d->name) {
        std::string name(d->name);
        if (valid_utf8(name)) rec.codec_name = name.substr(0, 64);
    }
    rec.codec_tag = codec_tag_text(par->codec_tag);
}

StreamMetadata read_stream(AVStream* st, unsigned index, bool video) {
    const AVCodecParameters* par = st->codecpar;
    AudioMetadata a;
    VideoMetadata v;
    a.stream_index = v.stream_index = index;
    auto finish = [&]() -> StreamMetadata { return video ? StreamMetadata(v) : StreamMetadata(a); };

    CodecCtx cc;
    cc.ctx = avcodec_alloc_context3(nullptr);
    if (!cc.ctx || avcodec_parameters_to_context(cc.ctx, par) < 0) return finish();
    if (video) fill_common(v, par); else fill_common(a, par);
    const AVCodec* dec = avcodec_find_decoder(cc.ctx->codec_id);
    if (!dec || avcodec_open2(cc.ctx, dec, nullptr) < 0) return finish();
    cc.opened = true;
    AVCodecContext* c = cc.ctx;
    auto nonzero = [](std::int64_t x) { return x != 0 ? std::optional<std::uint64_t>(std::uint64_t(x)) : std::nullopt; };
    if (!video) {
        a.bit_rate = nonzero(c->bit_rate);
        a.max_bit_rate = nonzero(c->rc_max_rate);
        a.channels = std::uint16_t(c->ch_layout.nb_channels);
        if (c->frame_size != 0) a.frame_size = std::uint32_t(c->frame_size);
        if (c->sample_rate != 0) a.rate = std::uint32_t(c->sample_rate);
        a.time_base = rational(c->time_base);
        if (c->sample_fmt != AV_SAMPLE_FMT_NONE) a.format = name_or_none(av_get_sample_fmt_name(c->sample_fmt));
        return finish();
    }
    v.width = std::uint32_t(c->width);
    v.height = std::uint32_t(c->height);
    v.aspect_ratio = rational(c->sample_aspect_ratio);
    v.bit_rate = nonzero(c->bit_rate);
    v.max_bit_rate = nonzero(c->rc_max_rate);
    v.time_base = rational(c->time_base);
    v.level = par->level;
    if (c->color_primaries != AVCOL_PRI_UNSPECIFIED) v.color_primaries = name_or_none(av_color_primaries_name(c->color_primaries));
    if (c->color_range != AVCOL_RANGE_UNSPECIFIED) v.color_range = name_or_none(av_color_range_name(c->color_range));
    if (c->colorspace != AVCOL_SPC_UNSPECIFIED) v.color_space = name_or_none(av_color_space_name(c->colorspace));
    if (c->color_trc != AVCOL_TRC_UNSPECIFIED) v.color_trc = name_or_none(av_color_transfer_name(c->color_trc));
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c->pix_fmt)) v.pix_fmt = name_or_none(d->name);
    v.chroma_location = chroma_word(c->chroma_sample_location);
    v.fps = rational(st->r_frame_rate);
    return finish();
}

Result<MediaMetadata, Error> extract(const std::string& path) {
    init_ffmpeg();
    VL_TRY_ASSIGN(auto input, open_input(path));
    AVFormatContext* fmt = input.get();
    MediaMetadata md;
    // An unknown duration is reported as 0 rather than FFmpeg's missing-value marker.
    md.duration = fmt->duration == AV_NOPTS_VALUE ? 0.0 : double(fmt->duration) / 1'000'000.0;
    if (fmt->bit_rate > 0) md.bit_rate = std::uint64_t(fmt->bit_rate);
    md.nb_streams = fmt->nb_streams;
    md.nb_chapters = fmt->nb_chapters;
    md.format = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";

    std::map<std::string, std::string> tags;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(fmt->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (!skipped_tag(e->key)) tags[e->key] = e->value ? e->value : "";
    if (!tags.empty()) {
        codec::Value obj = codec::Value::object();
        for (auto& [k, v] : tags) obj.push(k, codec::Value(v));
        md.extra = std::move(obj);
    }

    int best = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        AVMediaType type = st->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        StreamMetadata rec = read_stream(st, i, type == AVMEDIA_TYPE_VIDEO);
        if (type == AVMEDIA_TYPE_VIDEO && best >= 0 && int(i) == best) {
            const auto& v = std::get<VideoMetadata>(rec);
            md.width = v.width;
            md.height = v.height;
        }
        md.streams.push_back(std::move(rec));
    }
    return md;
}

}  // namespace

void InputCloser::operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }

void init_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        avdevice_register_all();
        av_log_set_level(AV_LOG_FATAL);
    });
}

Result<InputPtr, Error> open_input(const std::string& path) {
    if (!valid_utf8(path) || path.find('\0') != std::string::npos)
        throw std::invalid_argument("path is not valid UTF-8 text");
    AVFormatContext* ctx = nullptr;
    // Only the file protocol: a playlist, concat list or reference inside a
    // library file must not make FFmpeg open URLs or other files.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&ctx, path.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc != 0) return err(ffmpeg_error(rc));
    InputPtr input(ctx);
    rc = avformat_find_stream_info(ctx, nullptr);
    if (rc < 0) return err(ffmpeg_error(rc));
    return input;
}

Result<MediaMetadata, Error> extract_media_metadata(const std::string& path) {
    try {
        return extract(path);
    } catch (...) {
        return err(Error::with_text(ErrorKind::InvalidVideo, std::string(kFfmpegPanicText)));
    }
}

}  // namespace vellora::core::media
