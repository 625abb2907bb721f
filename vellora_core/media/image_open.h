// The one door from a library file to decoded pixels: the reader is chosen by
// the entry's MIME type, with a fallback on the file's first bytes when the
// general decoder's own guess fails. Every decode runs under a fault guard so
// a damaged file ends as an error value, never as a dead worker thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "libs/system_api/system_error.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/util/error.h"

namespace vellora::core::media {

// The design-format readers (Photoshop, Illustrator, EPS, InDesign) live in
// the media library; the library's providers hand them down to each call.
// Without them these formats fail with a Media error that says so.
class DesignFormatReaders {
public:
    virtual ~DesignFormatReaders() = default;
    virtual Result<DecodedImage, Error> decode_psd(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<DecodedImage, Error> read_ai_thumbnail(const std::string& path) = 0;
    virtual Result<DecodedImage, Error> read_eps_thumbnail(const std::string& path) = 0;
    virtual Result<DecodedImage, Error> read_indesign_thumbnail(const std::string& path) = 0;
};

// What a guarded piece of work gave: its own result, or the fault's description.
template <class T>
struct Guarded {
    std::optional<T> value;
    std::string fault;  // set when value is empty
};

// Runs `work`; an exception escaping it from any depth becomes the fault
// report. Nothing is logged here: the caller decides.
template <class F>
auto run_guarded(F&& work) -> Guarded<std::invoke_result_t<F>> {
    Guarded<std::invoke_result_t<F>> g;
    try {
        g.value.emplace(std::forward<F>(work)());
    } catch (const std::exception& e) {
        g.fault = e.what();
    } catch (...) {
        g.fault = "unknown fault";
    }
    return g;
}

Result<DecodedImage, Error> open_image(const std::string& path, std::string_view mime,
                                       DesignFormatReaders* readers = nullptr);
Result<DecodedImage, Error> open_image_by_mime(const std::string& path, std::string_view mime,
                                               DesignFormatReaders* readers = nullptr);
Result<DecodedImage, Error> decode_image_file(const std::string& path);
Result<DecodedImage, system_api::SystemError> decode_with_system_codec(const std::string& path);
Result<DecodedImage, Error> decode_webp_file(const std::string& path);

// Largest decode the general decoder accepts (bytes of pixels); larger
// headers fail before anything is allocated.
inline constexpr std::uint64_t kMaxDecodeBytes = 512ull << 20;

}  // namespace vellora::core::media
