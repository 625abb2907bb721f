/*
 * Reads duration, tags and stream details of audio and video files through FFmpeg, whose libraries
 * are loaded at run time into one table of function pointers. extract_media_metadata guards
 * extract, which opens the input with open_input, collects the container's data and calls
 * read_stream for its audio and video streams. open_input routes FFmpeg's reads through the
 * platform file system and refuses playlists; the InputPtr it returns owns everything behind it.
 * The table is usable only while ffmpeg_state() reports no failure, so that is checked before ff()
 * is called.
 */
#include "vellora_core/media/media_probe.h"

#include <fcntl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <dlfcn.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/utf8.h"
#include "libs/codec/value.h"

namespace vellora::core::media {
namespace {

// The FFmpeg libraries are opened by their versioned names the first time a
// media file is probed, so a process that never probes one loads none of them
// (and the dozens of libraries they pull in).
#define VL_FFMPEG_FUNCTIONS(X)                                                                        \
    X(avutil, av_strerror)                                                                            \
    X(avutil, av_get_sample_fmt_name)                                                                 \
    X(avutil, av_color_primaries_name)                                                                \
    X(avutil, av_color_range_name)                                                                    \
    X(avutil, av_color_space_name)                                                                    \
    X(avutil, av_color_transfer_name)                                                                 \
    X(avutil, av_pix_fmt_desc_get)                                                                    \
    X(avutil, av_dict_get)                                                                            \
    X(avutil, av_dict_set)                                                                            \
    X(avutil, av_dict_free)                                                                           \
    X(avutil, av_log_set_level)                                                                       \
    X(avutil, av_display_rotation_get)                                                                \
    X(avutil, av_malloc)                                                                              \
    X(avutil, av_freep)                                                                               \
    X(avcodec, avcodec_close)                                                                         \
    X(avcodec, avcodec_free_context)                                                                  \
    X(avcodec, avcodec_descriptor_get)                                                                \
    X(avcodec, avcodec_alloc_context3)                                                                \
    X(avcodec, avcodec_parameters_to_context)                                                         \
    X(avcodec, avcodec_find_decoder)                                                                  \
    X(avcodec, avcodec_open2)                                                                         \
    X(avformat, av_find_best_stream)                                                                  \
    X(avformat, avformat_open_input)                                                                  \
    X(avformat, avformat_find_stream_info)                                                            \
    X(avformat, avformat_close_input)                                                                 \
    X(avformat, av_probe_input_format)                                                                \
    X(avformat, av_stream_get_side_data)                                                              \
    X(avformat, avformat_alloc_context)                                                               \
    X(avformat, avio_alloc_context)                                                                   \
    X(avformat, avio_context_free)                                                                    \
    X(avdevice, avdevice_register_all)

// Two steps are needed because # does not expand its argument. VL_STR2 alone would put the text
// LIBAVUTIL_VERSION_MAJOR into the library name instead of the number.
#define VL_STR2(x) #x
#define VL_STR(x) VL_STR2(x)

// One pointer for each function in the list, typed from the FFmpeg header's declaration. A
// function added to the list gets its field and its lookup without further code.
struct Ffmpeg {
#define VL_FFMPEG_FIELD(lib, fn) decltype(&::fn) fn = nullptr;
    VL_FFMPEG_FUNCTIONS(VL_FFMPEG_FIELD)
#undef VL_FFMPEG_FIELD
};

// When failure is set, loading stopped part way and some pointers in fns are still null.
struct Loaded {
    Ffmpeg fns;
    std::optional<std::string> failure;  // why the libraries could not be used
};

Loaded load_ffmpeg() {
    Loaded out;
    struct Lib {
        const char* key;
        const char* soname;
        void* handle;
    };
    // Dependencies first, so each library finds the ones it needs already in.
    Lib libs[] = {
        {"avutil", "libavutil.so." VL_STR(LIBAVUTIL_VERSION_MAJOR), nullptr},
        {"avcodec", "libavcodec.so." VL_STR(LIBAVCODEC_VERSION_MAJOR), nullptr},
        {"avformat", "libavformat.so." VL_STR(LIBAVFORMAT_VERSION_MAJOR), nullptr},
        {"avdevice", "libavdevice.so." VL_STR(LIBAVDEVICE_VERSION_MAJOR), nullptr},
    };
    for (Lib& l : libs) {
        // RTLD_NOW resolves symbols at once, so a library that does not fit fails here and not in
        // the middle of a probe. RTLD_LOCAL keeps its symbols out of the global scope, so they are
        // looked up through the handle.
        l.handle = ::dlopen(l.soname, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            // dlerror clears its message when read, so it is called once and the result kept.
            const char* why = ::dlerror();
            out.failure = std::string("FFmpeg library ") + l.soname + " could not be loaded" + (why ? ": " : "") +
                          (why ? why : "");
            return out;
        }
    }
    auto handle = [&](std::string_view key) -> void* {
        for (const Lib& l : libs)
            if (key == l.key) return l.handle;
        return nullptr;
    };
// The return inside the macro leaves load_ffmpeg at the first function that is not found. The
// library argument becomes text through # and must equal a key in libs.
#define VL_FFMPEG_LOAD(lib, fn)                                                                                    \
    out.fns.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(handle(#lib), #fn));                                    \
    if (!out.fns.fn) {                                                                                             \
        out.failure = std::string("FFmpeg library ") + "lib" #lib ".so has no function " #fn;                      \
        return out;                                                                                                \
    }
    VL_FFMPEG_FUNCTIONS(VL_FFMPEG_LOAD)
#undef VL_FFMPEG_LOAD
    return out;
}

// The handles stay open for the life of the process.
const Loaded& ffmpeg_state() {
    // The language runs this initializer once, even with several threads arriving together. A
    // failed load is kept as well and is not tried again.
    static const Loaded loaded = load_ffmpeg();
    return loaded;
}

// Does not check for a failed load; callers do that first, since the pointers may then be null.
const Ffmpeg& ff() { return ffmpeg_state().fns; }

// Needs the libraries loaded, because the text comes from av_strerror. The number is kept beside
// it in the debug text.
Error ffmpeg_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, buf, sizeof buf);
    return Error::wrap(ErrorKind::FfmpegError, buf, "Other { errno: " + std::to_string(code) + " }");
}

// Formats whose text names other inputs; `names` is FFmpeg's comma list.
bool refers_to_other_files(std::string_view head, const char* names) {
    std::size_t i = 0;
    // A byte order mark and leading blanks are skipped, so a playlist that starts with them is
    // still recognised.
    if (head.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    const std::string_view text = head.substr(i);
    if (text.substr(0, 7) == "#EXTM3U" || text.substr(0, 16) == "ffconcat version") return true;
    if (!names) return false;
    std::string_view list(names);
    // Compares whole names, one per round: "mov,mp4" is tested as "mov" and then "mp4", and a
    // longer name that merely contains "dash" does not match. The last name has no comma, so
    // substr takes the rest and the loop ends.
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        for (std::string_view refused : {"hls", "applehttp", "dash", "concat", "webm_dash_manifest", "imf", "hds"})
            if (name == refused) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// FFmpeg reads the file through the seam: positioned reads on a descriptor
// opened by `files`, behind an I/O context of the file protocol's buffer size.
struct SeamInput {
    // Held by reference, so the file system must outlive the opened input.
    platform::FileSystem& files;
    platform::UniqueFd fd;
    // Reads are positioned and get their offset from here, so the place in the file is kept in
    // this field.
    std::uint64_t pos = 0;
};

constexpr int kIoBufferSize = 32768;

int seam_read(void* opaque, std::uint8_t* buf, int size) {
    auto* in = static_cast<SeamInput*>(opaque);
    auto got = in->files.read_at(in->fd.get(), buf, std::size_t(size), in->pos);
    // An error value of 0 would turn into AVERROR(0), which is 0 and no error at all, so EIO takes
    // its place.
    if (!got.ok()) return AVERROR(got.error().value() ? got.error().value() : EIO);
    // FFmpeg expects AVERROR_EOF at the end of the data and not a count of 0.
    if (*got == 0) return AVERROR_EOF;
    in->pos += *got;
    return int(*got);
}

std::int64_t seam_seek(void* opaque, std::int64_t offset, int whence) {
    auto* in = static_cast<SeamInput*>(opaque);
    // AVSEEK_FORCE is a flag mixed into whence; left in, none of the comparisons below would
    // match.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        auto st = in->files.fstat(in->fd.get());
        if (!st.ok()) return AVERROR(st.error().value() ? st.error().value() : EIO);
        // A request for the size returns it without moving the position.
        if (whence == AVSEEK_SIZE) return std::int64_t(st->size);
        // With a file of 1000 bytes, SEEK_END and offset -100 give position 900.
        offset += std::int64_t(st->size);
    } else if (whence == SEEK_CUR) {
        offset += std::int64_t(in->pos);
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    // A negative target is refused before pos is touched, so a failed seek leaves the position as
    // it was.
    if (offset < 0) return AVERROR(EINVAL);
    in->pos = std::uint64_t(offset);
    return offset;
}

// Frees what open_input set up around a format context that is gone (or never was).
void free_seam_io(AVIOContext* pb, SeamInput* in) {
    if (pb) {
        // The buffer is taken from pb and not from the pointer first allocated, because FFmpeg may
        // have replaced it. It goes before the context, which does not free it.
        ff().av_freep(&pb->buffer);
        ff().avio_context_free(&pb);
    }
    // Callers that still own the SeamInput pass null, and deleting null does nothing.
    delete in;
}

bool ieq_prefix(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    // Only s is lowered, so p has to be given in lower case.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::tolower(std::uint8_t(s[i])) != p[i]) return false;
    return true;
}

// Tags the library does not keep: six container bookkeeping names (any case),
// names starting with "_" and vendor keys starting with "com." (any case).
bool skipped_tag(std::string_view key) {
    // Equal length plus a matching prefix means the whole name matches: "ENCODER" is dropped,
    // while "encoder_options" is kept.
    for (std::string_view n : {"major_brand", "minor_version", "compatible_brands", "creation_time", "handler_name",
                               "encoder"})
        if (key.size() == n.size() && ieq_prefix(key, n)) return true;
    return ieq_prefix(key, "_") || ieq_prefix(key, "com.");
}

// The tag holds four characters, lowest byte first: 0x31637661 reads as "avc1". Characters outside
// the accepted set are left out, and a tag with none left gives no text.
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
    // FFmpeg writes unknown ratios as 0/1, and a zero denominator has no value, so both become
    // none.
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
    // The words stand in the order of FFmpeg's enum, from 0 for unspecified to 6 for bottom. A
    // value outside that range gets the same word as 0.
    return v >= 0 && v < 7 ? kWords[v] : "Unspecified";
}

// Frees the codec context on each of read_stream's early returns. opened is set only after
// avcodec_open2 succeeds, so a context that was not opened is freed without being closed.
struct CodecCtx {
    AVCodecContext* ctx = nullptr;
    bool opened = false;
    ~CodecCtx() {
        if (opened) ff().avcodec_close(ctx);
        ff().avcodec_free_context(&ctx);
    }
};

// A template because the audio and video records are separate types that share these two field
// names.
template <class Rec>
void fill_common(Rec& rec, const AVCodecParameters* par) {
    if (const AVCodecDescriptor* d = ff().avcodec_descriptor_get(par->codec_id); d && d->name) {
        std::string name(d->name);
        // A name that is not valid UTF-8 leaves the field unset; a valid one is cut to 64 bytes.
        if (utf8::is_valid(name)) rec.codec_name = name.substr(0, 64);
    }
    rec.codec_tag = codec_tag_text(par->codec_tag);
}

// Gives a record in every case. If the parameters cannot be copied it holds just the stream index;
// if no decoder opens, the codec name and tag are there too.
StreamMetadata read_stream(AVStream* st, unsigned index, bool video) {
    const AVCodecParameters* par = st->codecpar;
    AudioMetadata a;
    VideoMetadata v;
    a.stream_index = v.stream_index = index;
    // Captures by reference, so it returns whatever has been filled in by the time it is called.
    auto finish = [&]() -> StreamMetadata { return video ? StreamMetadata(v) : StreamMetadata(a); };

    CodecCtx cc;
    cc.ctx = ff().avcodec_alloc_context3(nullptr);
    if (!cc.ctx || ff().avcodec_parameters_to_context(cc.ctx, par) < 0) return finish();
    if (video) fill_common(v, par); else fill_common(a, par);
    const AVCodec* dec = ff().avcodec_find_decoder(cc.ctx->codec_id);
    if (!dec || ff().avcodec_open2(cc.ctx, dec, nullptr) < 0) return finish();
    cc.opened = true;
    AVCodecContext* c = cc.ctx;
    // FFmpeg uses 0 for a bit rate it does not know.
    auto nonzero = [](std::int64_t x) { return x != 0 ? std::optional<std::uint64_t>(std::uint64_t(x)) : std::nullopt; };
    if (!video) {
        a.bit_rate = nonzero(c->bit_rate);
        a.max_bit_rate = nonzero(c->rc_max_rate);
        a.channels = std::uint16_t(c->ch_layout.nb_channels);
        if (c->frame_size != 0) a.frame_size = std::uint32_t(c->frame_size);
        if (c->sample_rate != 0) a.rate = std::uint32_t(c->sample_rate);
        a.time_base = rational(c->time_base);
        if (c->sample_fmt != AV_SAMPLE_FMT_NONE) a.format = name_or_none(ff().av_get_sample_fmt_name(c->sample_fmt));
        return finish();
    }
    v.width = std::uint32_t(c->width);
    v.height = std::uint32_t(c->height);
    v.aspect_ratio = rational(c->sample_aspect_ratio);
    v.bit_rate = nonzero(c->bit_rate);
    v.max_bit_rate = nonzero(c->rc_max_rate);
    v.time_base = rational(c->time_base);
    // Taken from the stream's parameters, unlike the fields around it, which come from the opened
    // decoder context.
    v.level = par->level;
    // FFmpeg has a name for the unspecified value as well, so without these checks an unset
    // property would be stored as a word instead of being left empty.
    if (c->color_primaries != AVCOL_PRI_UNSPECIFIED) v.color_primaries = name_or_none(ff().av_color_primaries_name(c->color_primaries));
    if (c->color_range != AVCOL_RANGE_UNSPECIFIED) v.color_range = name_or_none(ff().av_color_range_name(c->color_range));
    if (c->colorspace != AVCOL_SPC_UNSPECIFIED) v.color_space = name_or_none(ff().av_color_space_name(c->colorspace));
    if (c->color_trc != AVCOL_TRC_UNSPECIFIED) v.color_trc = name_or_none(ff().av_color_transfer_name(c->color_trc));
    // An unknown pixel format has no descriptor, and the field then stays unset.
    if (const AVPixFmtDescriptor* d = ff().av_pix_fmt_desc_get(c->pix_fmt)) v.pix_fmt = name_or_none(d->name);
    v.chroma_location = chroma_word(c->chroma_sample_location);
    v.fps = rational(st->r_frame_rate);
    return finish();
}

Result<MediaMetadata, Error> extract(const std::string& path, platform::FileSystem& files) {
    init_ffmpeg();
    // On failure this returns the error from extract. input owns the context until the function
    // ends, and fmt only borrows it.
    VL_TRY_ASSIGN(auto input, open_input(path, files));
    AVFormatContext* fmt = input.get();
    // FFmpeg counts the duration in microseconds, so 2,500,000 is stored as 2.5 seconds.
    MediaMetadata md;
    // An unknown duration is reported as 0 rather than FFmpeg's missing-value marker.
    md.duration = fmt->duration == AV_NOPTS_VALUE ? 0.0 : double(fmt->duration) / 1'000'000.0;
    if (fmt->bit_rate > 0) md.bit_rate = std::uint64_t(fmt->bit_rate);
    md.nb_streams = fmt->nb_streams;
    md.nb_chapters = fmt->nb_chapters;
    md.format = fmt->iformat && fmt->iformat->name ? fmt->iformat->name : "";

    // The map sorts the keys, and a key that occurs twice keeps its later value.
    std::map<std::string, std::string> tags;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing e back in makes the
    // search go on behind it.
    while ((e = ff().av_dict_get(fmt->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (!skipped_tag(e->key)) tags[e->key] = e->value ? e->value : "";
    // With no tags left, extra stays unset and does not become an empty object.
    if (!tags.empty()) {
        codec::Value obj = codec::Value::object();
        for (auto& [k, v] : tags) obj.push(k, codec::Value(v));
        md.extra = std::move(obj);
    }

    // Negative when the file has no video stream, in which case width and height are not set here.
    int best = ff().av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* st = fmt->streams[i];
        AVMediaType type = st->codecpar->codec_type;
        // Subtitle and data streams get no record, so streams can be shorter than nb_streams. The
        // index in each record is still the container's own.
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        StreamMetadata rec = read_stream(st, i, type == AVMEDIA_TYPE_VIDEO);
        if (type == AVMEDIA_TYPE_VIDEO && best >= 0 && int(i) == best) {
            const auto& v = std::get<VideoMetadata>(rec);
            // The stored size is the picture as shown: a quarter turn swaps the sides.
            const bool quarter = display_rotation(st) % 180 == 90;
            // A stream coded as 1920 x 1080 with a quarter turn is stored as 1080 x 1920. The
            // stream record itself keeps the coded size.
            md.width = quarter ? v.height : v.width;
            md.height = quarter ? v.width : v.height;
        }
        // v refers into rec, so the move has to come after the sizes are read.
        md.streams.push_back(std::move(rec));
    }
    return md;
}

}  // namespace

void InputCloser::operator()(AVFormatContext* ctx) const {
    // Both pointers are saved first because avformat_close_input frees the context they are read
    // from.
    AVIOContext* pb = ctx->pb;
    auto* in = static_cast<SeamInput*>(ctx->opaque);
    ff().avformat_close_input(&ctx);
    if (in) free_seam_io(pb, in);  // the I/O open_input made; FFmpeg closes its own
}

int display_rotation(const AVStream* st) {
    // Covers a failed load before ff() is used, so this function can be called without open_input
    // having run.
    if (ffmpeg_state().failure || !st) return 0;
    size_t size = 0;
    const std::uint8_t* m = ff().av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine 32-bit numbers, 36 bytes; shorter data counts as no rotation.
    if (!m || size < 9 * sizeof(std::int32_t)) return 0;
    const double ccw = ff().av_display_rotation_get(reinterpret_cast<const std::int32_t*>(m));
    if (std::isnan(ccw)) return 0;
    // Counter-clockwise degrees to a clockwise quarter turn.
    long q = std::lround(-ccw / 90.0) % 4;
    // The remainder can be negative. 90 degrees counter-clockwise gives -1, which becomes 3 and so
    // 270 clockwise; -90 gives 1 and so 90.
    if (q < 0) q += 4;
    return int(q * 90);
}

void init_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Returns without a word when the load failed; open_input reports that reason right after
        // calling this.
        if (ffmpeg_state().failure) return;
        ff().avdevice_register_all();
        ff().av_log_set_level(AV_LOG_FATAL);
    });
}

Result<InputPtr, Error> open_input(const std::string& path, platform::FileSystem& files) {
    // The path goes to FFmpeg as a C string, which a zero byte would cut short. This throws where
    // other failures return, and extract_media_metadata turns it into an InvalidVideo error.
    if (!utf8::is_valid(path) || path.find('\0') != std::string::npos)
        throw std::invalid_argument("path is not valid UTF-8 text");
    init_ffmpeg();
    if (const auto& why = ffmpeg_state().failure) return err(Error::with_text(ErrorKind::FfmpegError, *why));
    auto f = files.open(path, O_RDONLY);
    if (!f.ok()) return err(ffmpeg_error(AVERROR(f.error().value() ? f.error().value() : ENOENT)));
    auto in = std::make_unique<SeamInput>(SeamInput{files, std::move(f).value()});
    // Playlists and concatenation lists name other files: they are refused
    // before FFmpeg opens anything they list.
    {
        // FFmpeg's probes may read past the data, so the buffer has AVPROBE_PADDING_SIZE extra
        // bytes. At most 4096 are filled, which keeps the padding zero.
        std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
        auto got = platform::read_full_at(files, in->fd.get(), head.data(), 4096, 0);
        if (!got.ok()) return err(ffmpeg_error(AVERROR(got.error().value() ? got.error().value() : EIO)));
        const std::size_t n = *got;
        AVProbeData pd{};
        pd.filename = path.c_str();
        pd.buf = head.data();
        pd.buf_size = static_cast<int>(n);
        // Null when no format fits; the check below then goes by the text alone.
        const AVInputFormat* probed = ff().av_probe_input_format(&pd, 1);
        if (refers_to_other_files(std::string_view(reinterpret_cast<const char*>(head.data()), n),
                                  probed ? probed->name : nullptr))
            return err(Error::with_text(ErrorKind::FfmpegError, "Playlist and concatenation inputs are not read"));
    }
    // FFmpeg may free or replace this buffer, so it must come from FFmpeg's own allocator.
    auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kIoBufferSize));
    if (!buffer) return err(ffmpeg_error(AVERROR(ENOMEM)));
    // The zero and the null callback make the context read-only. in still owns the SeamInput, so
    // the early returns below free it by themselves.
    AVIOContext* pb = ff().avio_alloc_context(buffer, kIoBufferSize, 0, in.get(), seam_read, nullptr, seam_seek);
    if (!pb) {
        ff().av_freep(&buffer);
        return err(ffmpeg_error(AVERROR(ENOMEM)));
    }
    AVFormatContext* ctx = ff().avformat_alloc_context();
    if (!ctx) {
        free_seam_io(pb, nullptr);
        return err(ffmpeg_error(AVERROR(ENOMEM)));
    }
    // Set before the open, so that FFmpeg reads through this context and does not open the path
    // itself.
    ctx->pb = pb;
    // Only the file protocol: a playlist, concat list or reference inside a
    // library file must not make FFmpeg open URLs or other files.
    AVDictionary* opts = nullptr;
    ff().av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The path still names the input, for the guesses FFmpeg makes from its extension.
    int rc = ff().avformat_open_input(&ctx, path.c_str(), nullptr, &opts);
    // The open leaves unused options in the dictionary, so it is freed before the result is looked
    // at, on success and failure alike.
    ff().av_dict_free(&opts);
    if (rc != 0) {
        free_seam_io(pb, nullptr);  // a failed open frees the context, not a caller's I/O
        return err(ffmpeg_error(rc));
    }
    // Ownership passes to the context here, and the InputPtr made next has a closer that picks it
    // up from opaque. From this point a plain return cleans up everything.
    ctx->opaque = in.release();
    InputPtr input(ctx);
    // The format FFmpeg settled on can differ from the guess made from the first 4096 bytes, so
    // its name is checked again, before the streams are read. The empty text matches nothing.
    if (refers_to_other_files({}, ctx->iformat ? ctx->iformat->name : nullptr))
        return err(Error::with_text(ErrorKind::FfmpegError, "Playlist and concatenation inputs are not read"));
    rc = ff().avformat_find_stream_info(ctx, nullptr);
    if (rc < 0) return err(ffmpeg_error(rc));
    return input;
}

Result<MediaMetadata, Error> extract_media_metadata(const std::string& path, platform::FileSystem& files) {
    // Errors returned by extract pass through unchanged. Anything thrown, such as the path check
    // in open_input, becomes one fixed InvalidVideo message.
    try {
        return extract(path, files);
    } catch (...) {
        return err(Error::with_text(ErrorKind::InvalidVideo, std::string(kFfmpegPanicText)));
    }
}

}  // namespace vellora::core::media
