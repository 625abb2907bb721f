// The one door from a library file to decoded pixels: the reader is chosen by
// the entry's MIME type, with a fallback on the file's first bytes when the
// general decoder's own guess fails. Every decode runs under a fault guard so
// a damaged file ends as an error value, never as a dead worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/media/error.h"
#include "libs/media/guard.h"
#include "libs/system_api/system_error.h"
#include "platform/file_system.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/util/error.h"

namespace vellora::core::media {

// The design-format readers (Photoshop, Illustrator, EPS, InDesign) live in
// the media library; its adapter (design_readers.h) is a member of the
// library's providers, handed down to each call. Without one these types are
// an unsupported type.
class DesignFormatReaders {
public:
    virtual ~DesignFormatReaders() = default;
    virtual Result<DecodedImage, Error> decode_psd(std::span<const std::uint8_t> bytes) = 0;
    // The same of a file, read by its sections rather than whole.
    virtual Result<DecodedImage, Error> decode_psd_file(const std::string& path) = 0;
    virtual Result<DecodedImage, Error> read_ai_thumbnail(const std::string& path) = 0;
    virtual Result<DecodedImage, Error> read_eps_thumbnail(const std::string& path) = 0;
    // The width and height an EPS file's header comments give; none without them.
    virtual Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>, Error> eps_size(const std::string& path) = 0;
    virtual Result<DecodedImage, Error> read_indesign_thumbnail(const std::string& path) = 0;
    // What the image paths that are handed these readers read files through.
    virtual platform::FileSystem& files() = 0;
};

// The media library's failure guard is the one guard of the process.
using ::vellora::media::Guarded;
using ::vellora::media::run_guarded;

// A media library error as the core's error: the library's decode errors keep
// the Image kind, the rest travel as Media.
Error from_media_error(const ::vellora::media::MediaError& e);

// The most a caller needs of a picture: `limit` pixels wide (with `turned`,
// high, for a picture shown turned a quarter). A reader that can draw the
// picture that small while it decodes does so (the first frame of a WebP
// animation); any other picture comes at its own size, for the caller to scale.
struct WantedSize {
    std::uint32_t limit = 0;
    bool turned = false;
};

Result<DecodedImage, Error> open_image(const std::string& path, std::string_view mime,
                                       DesignFormatReaders* readers = nullptr, WantedSize wanted = {});
Result<DecodedImage, Error> open_image_by_mime(const std::string& path, std::string_view mime,
                                               DesignFormatReaders* readers = nullptr, WantedSize wanted = {});
Result<DecodedImage, Error> decode_image_file(const std::string& path, platform::FileSystem& files);
Result<DecodedImage, system_api::SystemError> decode_with_system_codec(const std::string& path,
                                                                       platform::FileSystem& files);
Result<DecodedImage, Error> decode_webp_file(const std::string& path, platform::FileSystem& files,
                                             WantedSize wanted = {});

// Largest decode the general decoder accepts (bytes of pixels); larger
// headers fail before anything is allocated.
inline constexpr std::uint64_t kMaxDecodeBytes = ::vellora::media::kDecodeBudget;

}  // namespace vellora::core::media
