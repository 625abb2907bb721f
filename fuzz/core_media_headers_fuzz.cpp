// The core's header readers over a memory file, the SVG size reader and the
// content sniffer: VL_CORE_MEDIA_TARGET picks one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.h"

#include "vellora_core/fs/media_type.h"
#include "vellora_core/media/image_header.h"
#include "vellora_core/media/svg_size.h"

using namespace vellora::core;

// The readers' warnings would only slow the runs down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::off));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
#if VL_CORE_MEDIA_TARGET == 1
    static int fd = memfd_create("fuzz-image", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size && pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    media::ByteSource src(fd);
    (void)media::header_size(src);
    for (int f = 0; f <= int(media::ImageFormat::Vtf); ++f) (void)media::decoder_header(media::ImageFormat(f), src);
    (void)media::jpeg_exif_orientation(src);
#elif VL_CORE_MEDIA_TARGET == 2
    (void)media::svg::read_size_bytes(text);
#elif VL_CORE_MEDIA_TARGET == 3
    (void)fs::media_type::sniff_bytes(text);
#endif
    return 0;
}
