/*
 * Decodes a byte span to a frame by choosing a decoder from the leading signature, then converts
 * or copies the pixels on request. Control runs from the codecs object through a class object to a
 * decoder, whose DecodeScope spans the work. Each decoder reads the header first, reserves what
 * the codec will hold where that is counted, and takes its output from make_frame before decoding
 * pixels. A refused size or broken data comes back as an error Result. The recording classes
 * follow the same path but answer from scripted state guarded by one mutex.
 */
#include "platform/image_codecs.h"

#include <dlfcn.h>
#include <libheif/heif.h>
#include <libheif/heif_version.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/decode_budget.h"
#include "platform/jpeg_frame.h"

namespace vellora::platform {

uint32_t bytes_per_pixel(PixelFormat f) {
    return (f == PixelFormat::bgr24 || f == PixelFormat::rgb24) ? 3 : 4;
}

namespace {

// A frame over the decode budget is refused before anything is allocated;
// one within it is reserved from the memory the process's decodes share.
Result<BitmapSource, OsError> make_frame(PixelFormat format, uint32_t w, uint32_t h) {
    if (!reserve_decode(w, h, bytes_per_pixel(format))) return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    // Widened before multiplying: 40000 x 40000 x 4 is 6.4 billion, which 32 bits cannot hold.
    const size_t size = size_t{w} * h * bytes_per_pixel(format);
    BitmapSource s;
    s.format = format;
    s.width = w;
    s.height = h;
    try {
        s.pixels.assign(size, 0);
    } catch (const std::bad_alloc&) {
        return err(OsError::from_code(E_OUTOFMEMORY));
    }
    return s;
}

// The length test comes first, so memcmp stays inside the span; input shorter than the signature
// is simply no match.
bool starts_with(std::span<const uint8_t> b, size_t at, const char* magic, size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
}

// Uses libpng's simplified API in two steps: begin reads the header, finish writes the pixels. The
// exits between the two must call png_image_free, because begin leaves read state allocated in
// img.
Result<BitmapSource, OsError> decode_png(std::span<const uint8_t> bytes) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    // Deflate expands at most 1032 times, and a row is at least a filter
    // byte and a bit per pixel: a short file cannot claim a large picture.
    const uint64_t least_raw = uint64_t{img.height} * (1 + (uint64_t{img.width} + 7) / 8);
    // For example, a 1000 x 1000 header means at least 1000 x (1 + 125) = 126000 raw bytes, so a
    // file of 122 bytes is refused (125904 at most) and one of 123 passes.
    if (least_raw > uint64_t{bytes.size()} * 1032) {
        png_image_free(&img);
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    }
    // Set after the header is read and before the finish step, so libpng converts whatever the
    // file holds to four 8-bit channels. The buffer made below relies on that size.
    img.format = PNG_FORMAT_BGRA;
    auto frame = make_frame(PixelFormat::bgra32, img.width, img.height);
    if (!frame.ok()) {
        png_image_free(&img);
        return frame;
    }
    // A row stride of 0 asks for tightly packed rows, top row first, which is the layout
    // BitmapSource promises.
    if (!png_image_finish_read(&img, nullptr, frame->pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    }
    return frame;
}

// The checks run from cheap to costly: header, scan count, file size against picture size, then
// the codec's working memory, and only then the output frame. Moving the frame up would allocate
// for files the later checks turn away.
Result<BitmapSource, OsError> decode_jpeg(std::span<const uint8_t> bytes) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return err(OsError::from_code(E_OUTOFMEMORY));
    // Destroys the handle on every way out, including the early return hidden in VL_TRY_ASSIGN.
    struct Closer {
        tjhandle h;
        ~Closer() { tjDestroy(h); }
    } closer{tj};
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(tj, data, size, &w, &h, &subsamp, &colorspace) != 0 || w <= 0 || h <= 0)
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    // A second pass over the markers gives what the code below needs beyond the TurboJPEG header:
    // the scan count, whether the frame is progressive, and the Adobe flag that decides whether
    // CMYK is inverted.
    const JpegFrame info = read_jpeg_frame(bytes);
    if (info.scans > kJpegMostScans) return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    if (!jpeg_data_can_fill(uint64_t(w), uint64_t(h), bytes.size(), info)) return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    // Zero work means a frame that is not progressive, and nothing is reserved. A progressive one
    // with three components reserves 6 bytes a pixel here, on top of the 3 that make_frame
    // reserves for the output.
    if (const uint64_t work = jpeg_work_bytes_per_pixel(info); work && !reserve_decode(uint64_t(w), uint64_t(h), work))
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    // CMYK and YCCK come out of the codec as CMYK only, and become RGB here.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    // CMYK needs four bytes a pixel from the codec, so its frame is labelled bgra32 from the start
    // and holds CMYK until the loop below rewrites it.
    VL_TRY_ASSIGN(BitmapSource frame, make_frame(cmyk ? PixelFormat::bgra32 : PixelFormat::bgr24,
                                                 static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
    // A truncated stream decodes with a warning; only hard errors fail.
    if (tjDecompress2(tj, data, size, frame.pixels.data(), w, 0, h, cmyk ? TJPF_CMYK : TJPF_BGR, 0) != 0 &&
        tjGetErrorCode(tj) != TJERR_WARNING)
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    if (cmyk) {
        // In place: each pixel's four bytes become B, G, R, 255.
        uint8_t* p = frame.pixels.data();
        const size_t n = size_t(w) * size_t(h);
        for (size_t i = 0; i < n; ++i, p += 4) {
            // The result goes through a temporary because the channel order is reversed on the way
            // back. An Adobe pixel 255, 0, 0, 255 gives R 255, G 0, B 0 and is stored as 0, 0,
            // 255, 255.
            uint8_t rgb[4];
            cmyk_to_rgb(p, rgb, 1, 4, info.adobe);
            p[0] = rgb[2];
            p[1] = rgb[1];
            p[2] = rgb[0];
            p[3] = 255;
        }
    }
    return frame;
}

// Bytes per pixel the WebP codec holds beside the output while it decodes:
// a lossless picture (or a lossy one's alpha plane) is decoded whole into a
// buffer of its own first.
uint64_t webp_codec_bytes_per_pixel(const WebPBitstreamFeatures& f) {
    // Format 1 is lossy and 2 is lossless. Plain lossy counts as nothing extra, lossy with alpha
    // as 5 bytes, lossless as 4; a mixed or undefined format takes the higher figure of 5.
    if (f.format == 1) return f.has_alpha ? 5 : 0;
    return f.format == 2 ? 4 : 5;
}

Result<BitmapSource, OsError> decode_webp(std::span<const uint8_t> bytes) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK || features.width <= 0 ||
        features.height <= 0)
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    const int w = features.width, h = features.height;
    // The picture and what the codec holds beside it, before either is allocated.
    const uint64_t codec = webp_codec_bytes_per_pixel(features);
    // The sum is tested first, but only the codec's share is reserved, since make_frame reserves
    // the other 4 bytes itself. A lossless 1000 x 1000 picture is tested at 8 million bytes, then
    // reserved as 4 million here and 4 million there.
    if (!fits_decode_budget(uint64_t(w), uint64_t(h), 4 + codec) ||
        (codec != 0 && !reserve_decode(uint64_t(w), uint64_t(h), codec)))
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    VL_TRY_ASSIGN(BitmapSource frame, make_frame(PixelFormat::bgra32, static_cast<uint32_t>(w),
                                                 static_cast<uint32_t>(h)));
    // The decoder returns null on failure. Unlike the JPEG path, there is no warning case that
    // keeps a partial picture.
    if (!WebPDecodeBGRAInto(bytes.data(), bytes.size(), frame.pixels.data(), frame.pixels.size(), w * 4))
        return err(OsError::from_code(WINCODEC_ERR_BADIMAGE));
    return frame;
}

// libheif is opened with the first HEIF image: a start that decodes none
// loads neither it nor the video codecs it depends on.
#define VL_HEIF_FUNCTIONS(X)                                                                              \
    X(heif_context_alloc) X(heif_context_free) X(heif_context_read_from_memory_without_copy)             \
    X(heif_context_get_primary_image_handle) X(heif_decode_image) X(heif_image_get_width)                \
    X(heif_image_get_height) X(heif_image_get_plane_readonly) X(heif_image_release) X(heif_image_handle_release)  \
    X(heif_image_handle_get_width) X(heif_image_handle_get_height)

// Table of libheif entry points, one pointer for each name in the list above. The types come from
// the header through decltype, so the calls are type-checked although the library is opened at run
// time.
struct Heif {
// The leading :: is needed because the member has the same name as the function and would
// otherwise hide it.
#define VL_HEIF_MEMBER(fn) decltype(&::fn) fn = nullptr;
    VL_HEIF_FUNCTIONS(VL_HEIF_MEMBER)
#undef VL_HEIF_MEMBER
    std::string failure;  // why the library cannot be used; empty when it can
};

// On failure the returned table may be partly filled, so callers must test failure before using a
// pointer.
Heif load_heif() {
    Heif out;
    // The top byte of the header's version number is the major version, so a header with major 1
    // asks for libheif.so.1. The library then matches the declarations the pointer types were
    // taken from.
    const std::string soname = "libheif.so." + std::to_string(LIBHEIF_NUMERIC_VERSION >> 24);
    // RTLD_NOW resolves undefined functions during the open, so an unusable dependency is reported
    // here and not in the middle of a decode.
    void* lib = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror may return null and clears its message when read, so it is called once and the
        // result kept.
        const char* why = ::dlerror();
        out.failure = "HEIF library " + soname + " could not be loaded" + (why ? std::string(": ") + why : "");
        return out;
    }
#define VL_HEIF_LOAD(fn)                                                               \
    out.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(lib, #fn));                     \
    if (!out.fn) {                                                                     \
        out.failure = "HEIF library " + soname + " has no function " #fn;              \
        return out;                                                                    \
    }
    VL_HEIF_FUNCTIONS(VL_HEIF_LOAD)
#undef VL_HEIF_LOAD
    return out;
}

// The handle stays open for the life of the process.
const Heif& heif() {
    // Initialised once, even when several threads arrive together. A failed load is remembered
    // too: later HEIF images get the same message without another attempt.
    static const Heif loaded = load_heif();
    return loaded;
}

Result<BitmapSource, OsError> decode_heif(std::span<const uint8_t> bytes) {
    const Heif& lib = heif();
    if (!lib.failure.empty()) return err(OsError::fail(lib.failure));
    heif_context* ctx = lib.heif_context_alloc();
    if (!ctx) return err(OsError::from_code(E_OUTOFMEMORY));
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    // Holds references to the pointers, not copies, so it sees the handle and image that are
    // filled in later and skips those still null. The image and handle are released before the
    // context they came from.
    struct Cleanup {
        const Heif& lib;
        heif_context*& c;
        heif_image_handle*& h;
        heif_image*& i;
        ~Cleanup() {
            if (i) lib.heif_image_release(i);
            if (h) lib.heif_image_handle_release(h);
            lib.heif_context_free(c);
        }
    } cleanup{lib, ctx, handle, image};
    auto bad = [] { return err(OsError::from_code(WINCODEC_ERR_BADIMAGE)); };
    // The context reads straight from the caller's bytes, so they must stay valid until it is
    // freed; the cleanup does that before this function returns.
    if (lib.heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return bad();
    if (lib.heif_context_get_primary_image_handle(ctx, &handle).code != heif_error_Ok) return bad();
    // The codec's planes (4:2:0 at most 16 bits a sample) and its RGBA image
    // come before our frame: all within the budget, known from the header.
    const int hw = lib.heif_image_handle_get_width(handle), hh = lib.heif_image_handle_get_height(handle);
    // 4:2:0 has 1.5 samples a pixel, so 3 bytes at 16 bits, plus 4 for the codec's RGBA image: 7.
    // Our own frame adds another 4 in make_frame.
    if (hw <= 0 || hh <= 0 || !reserve_decode(uint64_t(hw), uint64_t(hh), 7)) return bad();
    if (lib.heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)
            .code != heif_error_Ok)
        return bad();
    // The size is read again from the decoded image, and the frame and copy follow this one, not
    // the size in the header.
    int w = lib.heif_image_get_width(image, heif_channel_interleaved);
    int h = lib.heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const uint8_t* plane = lib.heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    if (!plane || w <= 0 || h <= 0 || stride < w * 4) return bad();
    VL_TRY_ASSIGN(BitmapSource frame, make_frame(PixelFormat::rgba32, static_cast<uint32_t>(w),
                                                 static_cast<uint32_t>(h)));
    // The codec may pad its rows while ours are tight, so they are copied one by one. With w = 10
    // and a stride of 64, each row copies 40 bytes and skips 24.
    const size_t row = static_cast<size_t>(w) * 4;
    for (int y = 0; y < h; ++y)
        std::memcpy(frame.pixels.data() + row * y, plane + static_cast<size_t>(stride) * y, row);
    return frame;
}

// The first four bytes are the box length, so "ftyp" is sought at 4 and the major brand at 8.
// Brands listed further on are not looked at, and fewer than 12 bytes never match.
bool is_heif(std::span<const uint8_t> b) {
    if (!starts_with(b, 4, "ftyp", 4)) return false;
    static const char* kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"};
    for (const char* brand : kBrands)
        if (starts_with(b, 8, brand, 4)) return true;
    return false;
}

// The decoder for the format that begins with `head`, by its signature.
using Decode = Result<BitmapSource, OsError> (*)(std::span<const uint8_t>);
// Returns null for an unknown signature. RIFF also begins other kinds of file, such as WAV, hence
// the second test at offset 8. At most the first 12 bytes are examined.
Decode decoder_for(std::span<const uint8_t> head) {
    if (starts_with(head, 0, "\x89PNG\r\n\x1a\n", 8)) return decode_png;
    if (starts_with(head, 0, "\xFF\xD8\xFF", 3)) return decode_jpeg;
    if (starts_with(head, 0, "RIFF", 4) && starts_with(head, 8, "WEBP", 4)) return decode_webp;
    if (is_heif(head)) return decode_heif;
    return nullptr;
}

}  // namespace

// Asks the same function the decoder uses, so the two cannot disagree about a format. True speaks
// of the signature only; the decode may still fail.
bool linux_codecs_know(std::span<const uint8_t> head) { return decoder_for(head) != nullptr; }

namespace {

class LinuxDecoder : public ImageDecoder {
public:
    Result<BitmapSource, OsError> decode_first_frame(std::span<const uint8_t> bytes) override {
        // Declared before the decoder is called, so it outlives the decoder's reservations and
        // buffers other than the returned frame.
        DecodeScope memory;
        try {
            if (Decode decode = decoder_for(bytes)) return decode(bytes);
        } catch (const std::bad_alloc&) {
            return err(OsError::from_code(E_OUTOFMEMORY));
        }
        // Reached only when no signature matched, which lets a caller tell an unknown format from
        // a known one with broken contents.
        return err(OsError::from_code(WINCODEC_ERR_COMPONENTNOTFOUND));
    }
};

class LinuxCodecClass : public ImageCodecClass {
public:
    Result<std::unique_ptr<ImageDecoder>, OsError> create_instance() override {
        return std::unique_ptr<ImageDecoder>(std::make_unique<LinuxDecoder>());
    }
};

class LinuxImageCodecs : public ImageCodecs {
public:
    Result<std::shared_ptr<ImageCodecClass>, OsError> get_class_object() override {
        return std::shared_ptr<ImageCodecClass>(std::make_shared<LinuxCodecClass>());
    }
};

}  // namespace

Result<void, OsError> BitmapSource::copy_pixels(uint32_t stride, std::span<uint8_t> out) const {
    const size_t row = static_cast<size_t>(width) * bytes_per_pixel(format);
    if (stride < row || pixels.size() < row * height) return err(OsError::from_code(E_INVALIDARG));
    // The last row needs no padding after it: stride 8, two rows of 4 bytes need 8 + 4 = 12 bytes.
    // The height test keeps height - 1 from wrapping at zero, where the copy succeeds and writes
    // nothing. Padding between rows is left as it was.
    if (height > 0 && out.size() < static_cast<size_t>(stride) * (height - 1) + row)
        return err(OsError::from_code(E_INVALIDARG));
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + static_cast<size_t>(stride) * y, pixels.data() + row * y, row);
    return {};
}

// Takes the frame by value, so one already in bgra32 is handed back without converting. The length
// check comes before that shortcut and covers it as well.
Result<BitmapSource, OsError> convert_to_bgra(BitmapSource src) {
    const size_t n = static_cast<size_t>(src.width) * src.height;
    if (src.pixels.size() < n * bytes_per_pixel(src.format)) return err(OsError::from_code(E_INVALIDARG));
    if (src.format == PixelFormat::bgra32) return src;
    BitmapSource out;
    out.format = PixelFormat::bgra32;
    out.width = src.width;
    out.height = src.height;
    out.pixels.resize(n * 4);
    const uint8_t* s = src.pixels.data();
    uint8_t* d = out.pixels.data();
    for (size_t i = 0; i < n; ++i, d += 4) {
        // Each case advances s by its own pixel size, while d moves 4 in the loop header. An rgb24
        // pixel 1, 2, 3 becomes 3, 2, 1, 255.
        switch (src.format) {
            case PixelFormat::bgr24: d[0] = s[0]; d[1] = s[1]; d[2] = s[2]; d[3] = 255; s += 3; break;
            case PixelFormat::rgb24: d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = 255; s += 3; break;
            case PixelFormat::rgba32: d[0] = s[2]; d[1] = s[1]; d[2] = s[0]; d[3] = s[3]; s += 4; break;
            // Already returned above; the case only completes the switch.
            case PixelFormat::bgra32: break;
        }
    }
    return out;
}

ImageCodecs& linux_image_codecs() {
    // Never deleted, so the reference stays valid even while other static objects are destroyed at
    // exit.
    static LinuxImageCodecs* codecs = new LinuxImageCodecs();
    return *codecs;
}

// Keeps a reference to its owner, which must outlive it. It sits outside the unnamed namespace
// because the header names it as a friend.
class RecordingCodecClass : public ImageCodecClass {
public:
    explicit RecordingCodecClass(RecordingImageCodecs& owner) : owner_(owner) {}
    Result<std::unique_ptr<ImageDecoder>, OsError> create_instance() override;

private:
    RecordingImageCodecs& owner_;
};

namespace {
class RecordingDecoder : public ImageDecoder {
public:
    explicit RecordingDecoder(std::function<Result<BitmapSource, OsError>()> next) : next_(std::move(next)) {}
    Result<BitmapSource, OsError> decode_first_frame(std::span<const uint8_t>) override { return next_(); }

private:
    std::function<Result<BitmapSource, OsError>()> next_;
};
}  // namespace

Result<std::unique_ptr<ImageDecoder>, OsError> RecordingCodecClass::create_instance() {
    // The lambda captures the owner and not this, so a decoder may outlive the class object that
    // made it, but not the RecordingImageCodecs.
    RecordingImageCodecs* owner = &owner_;
    return std::unique_ptr<ImageDecoder>(std::make_unique<RecordingDecoder>([owner]() -> Result<BitmapSource, OsError> {
        std::lock_guard lock(owner->mu_);
        // Counted before the frame is looked at, so decodes that fail are included.
        ++owner->decodes_;
        if (!owner->frame_) return err(OsError::from_code(WINCODEC_ERR_COMPONENTNOTFOUND));
        // Returns a copy, so one scripted frame or error answers any number of decodes.
        return *owner->frame_;
    }));
}

Result<std::shared_ptr<ImageCodecClass>, OsError> RecordingImageCodecs::get_class_object() {
    std::lock_guard lock(mu_);
    // Counts the request even when the scripted error refuses it.
    ++requests_;
    if (class_error_) return err(*class_error_);
    return std::shared_ptr<ImageCodecClass>(std::make_shared<RecordingCodecClass>(*this));
}

void RecordingImageCodecs::fail_class_object(OsError e) {
    std::lock_guard lock(mu_);
    // Stays in force for later requests; class objects already handed out are not affected.
    class_error_ = std::move(e);
}

void RecordingImageCodecs::set_frame(Result<BitmapSource, OsError> frame) {
    std::lock_guard lock(mu_);
    // Decoders read this when they decode, so a new frame also reaches decoders made earlier.
    frame_ = std::move(frame);
}

size_t RecordingImageCodecs::class_object_requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t RecordingImageCodecs::decodes() const {
    std::lock_guard lock(mu_);
    return decodes_;
}

}  // namespace vellora::platform
