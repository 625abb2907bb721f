// One source, one target per reader of outside files: VL_MEDIA_TARGET picks
// which reader the bytes go to. Each reader must return an image or an error
// for any input, within the decode budget.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/log.h"

#include "libs/media/colors/palette.h"
#include "libs/media/images/adobe.h"
#include "libs/media/images/indesign.h"
#include "libs/media/images/load.h"
#include "libs/media/images/psd.h"
#include "libs/media/images/webp.h"
#include "libs/media/images/xmp.h"

using namespace vellora::media;

namespace {

constexpr std::string_view kTypes[] = {
    "image/png", "image/jpeg", "image/gif", "image/webp", "image/psd", "image/svg+xml", "application/pdf",
    "application/postscript", "application/x-indesign", "image/bmp", "image/tiff", "application/octet-stream",
};

// The first byte picks a media type, the rest is the file.
[[maybe_unused]] std::pair<std::string_view, std::span<const std::uint8_t>> typed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {kTypes[0], {}};
    return {kTypes[data[0] % std::size(kTypes)], {data + 1, size - 1}};
}

}  // namespace

// The readers' warnings would only slow the runs down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::off));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
#if VL_MEDIA_TARGET == 1
    auto [type, file] = typed(data, size);
    (void)images::open_image("a.ai", type, file);
#elif VL_MEDIA_TARGET == 2
    (void)images::psd::decode_psd(bytes);
#elif VL_MEDIA_TARGET == 3
    (void)images::adobe::read_eps_thumbnail(bytes);
    MemReader sized(bytes);
    (void)images::adobe::read_eps_size(sized);
#elif VL_MEDIA_TARGET == 4
    (void)images::adobe::read_ai_thumbnail(bytes);
#elif VL_MEDIA_TARGET == 5
    (void)images::xmp::read_xmp_thumbnail(bytes);
#elif VL_MEDIA_TARGET == 6
    (void)images::indesign::read_indesign_thumbnail(bytes);
#elif VL_MEDIA_TARGET == 7
    (void)images::webp::load_webp(bytes);
    (void)images::webp::webp_dimensions(bytes);
#elif VL_MEDIA_TARGET == 8
    auto [type, file] = typed(data, size);
    (void)colors::make_color_palette(file, type, 10);
#endif
    return 0;
}
