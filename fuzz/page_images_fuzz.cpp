// The XPM decoder and the PostScript bounding-box reader of the pictures of
// page formats, over arbitrary text.
#include <cstddef>
#include <cstdint>

#include "platform/page_images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)vellora::platform::decode_xpm(bytes);
    double box[4];
    (void)vellora::platform::postscript_bounding_box(bytes, box);
    (void)vellora::platform::page_format(bytes, "/f.svg");
    return 0;
}
