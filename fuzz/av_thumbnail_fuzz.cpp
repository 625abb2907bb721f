// One source, one target per thumbnail maker that reads outside bytes:
// VL_THUMB_TARGET picks it. 1 video and 2 audio read the bytes as a media
// file, 3 bins and draws arbitrary samples over an arbitrary duration, 4 is
// the conversion the file server applies to a requested size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

#if VL_THUMB_TARGET == 4
#include "vellora_core/img/processing.h"
#else
#include "vellora_core/media/av_thumbnail.h"
#endif

namespace {

[[maybe_unused]] std::uint16_t take16(const std::uint8_t*& data, std::size_t& size) {
    std::uint16_t v = 0;
    if (size >= 2) {
        std::memcpy(&v, data, 2);
        data += 2;
        size -= 2;
    }
    return v;
}

// The makers read a path: the bytes go to a file of this process, the first
// byte picking its extension (the prober weighs it for some formats).
[[maybe_unused]] std::string write_media(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kExt[] = {".mp4", ".mp3", ".wav", ".mkv", ".ogg", ".flac", ".avi", ".mov"};
    const std::string_view ext = size ? kExt[data[0] % std::size(kExt)] : kExt[0];
    if (size) {
        ++data;
        --size;
    }
    const std::string path = "/tmp/vl_av_fuzz_" + std::to_string(::getpid()) + std::string(ext);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vellora::log::set_filter(vellora::log::Filter(vellora::log::Level::off));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if VL_THUMB_TARGET == 1 || VL_THUMB_TARGET == 2
    const std::string path = write_media(data, size);
#if VL_THUMB_TARGET == 1
    (void)vellora::core::media::make_video_thumbnail(path, 480);
#else
    (void)vellora::core::media::make_audio_thumbnail(path);
#endif
    ::unlink(path.c_str());
#elif VL_THUMB_TARGET == 3
    using namespace vellora::core::media;
    // A duration, the picture's size (kept small), then the samples.
    double duration = 0;
    if (size >= sizeof duration) {
        std::memcpy(&duration, data, sizeof duration);
        data += sizeof duration;
        size -= sizeof duration;
    }
    const std::uint32_t width = take16(data, size) % 1025, height = take16(data, size) % 1025;
    std::vector<float> samples(size / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(float));
    const WaveformBins bins = bin_samples(samples, waveform_bin_size(duration), width);
    (void)render_waveform(bins, width, height);
#elif VL_THUMB_TARGET == 4
    using namespace vellora::core::img::processing;
    static constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif",
                                                  "image/bmp", "image/tiff", "application/octet-stream"};
    static constexpr std::string_view kTargets[] = {"image/png", "image/webp", "image/jpeg", "image/gif"};
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    ++data;
    --size;
    const std::uint32_t width = take16(data, size), height = take16(data, size);
    (void)convert_image(std::span<const std::uint8_t>(data, size), kTypes[pick % std::size(kTypes)],
                        kTargets[(pick >> 3) % std::size(kTargets)], width, height,
                        (pick & 0x80) ? ResizeFilter::Nearest : ResizeFilter::Triangle);
#endif
    return 0;
}
