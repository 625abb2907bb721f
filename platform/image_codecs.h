// Image decoding for formats the program's own codecs leave to the system.
// Shaped like the imaging component the desktop code expects: a class object
// obtained once per thread, one decoder instance per decode, the first frame
// only, and a conversion of that frame to 32-bit BGRA. The Linux codecs read
// PNG, JPEG (CMYK and YCCK as RGB), WebP and HEIF/HEIC, each frame within the
// process's decode budget (decode_budget.h). RecordingImageCodecs scripts
// results for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace vellora::platform {

enum class PixelFormat { bgra32, bgr24, rgba32, rgb24 };

uint32_t bytes_per_pixel(PixelFormat f);

// A decoded frame: tight rows, top-down.
struct BitmapSource {
    PixelFormat format = PixelFormat::bgra32;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    // Copies the whole frame with the given destination stride.
    Result<void, OsError> copy_pixels(uint32_t stride, std::span<uint8_t> out) const;
};

// Converts a frame to bgra32 (alpha 255 where the source has none).
Result<BitmapSource, OsError> convert_to_bgra(BitmapSource source);

// One decode's factory.
class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    // Decodes the first frame in its native layout. The bytes must outlive the call only.
    virtual Result<BitmapSource, OsError> decode_first_frame(std::span<const uint8_t> bytes) = 0;
};

// The class object that makes decoder instances.
class ImageCodecClass {
public:
    virtual ~ImageCodecClass() = default;
    virtual Result<std::unique_ptr<ImageDecoder>, OsError> create_instance() = 0;
};

class ImageCodecs {
public:
    virtual ~ImageCodecs() = default;
    virtual Result<std::shared_ptr<ImageCodecClass>, OsError> get_class_object() = 0;
};

// libpng, libjpeg-turbo, libwebp and libheif.
ImageCodecs& linux_image_codecs();
// Whether those decoders know the format that begins with `head` (its first
// few hundred bytes are enough), so a file no decoder reads is never loaded.
bool linux_codecs_know(std::span<const uint8_t> head);

// Counts class-object requests and decodes; answers with a scripted frame or error.
class RecordingImageCodecs : public ImageCodecs {
public:
    Result<std::shared_ptr<ImageCodecClass>, OsError> get_class_object() override;

    void fail_class_object(OsError e);
    void set_frame(Result<BitmapSource, OsError> frame);
    size_t class_object_requests() const;
    size_t decodes() const;

private:
    friend class RecordingCodecClass;
    mutable std::mutex mu_;
    std::optional<OsError> class_error_;
    std::optional<Result<BitmapSource, OsError>> frame_;
    size_t requests_ = 0;
    size_t decodes_ = 0;
};

}  // namespace vellora::platform
