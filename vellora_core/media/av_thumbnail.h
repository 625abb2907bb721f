// Thumbnails of video and audio files: a frame of the video scaled to the
// width limit, or a waveform picture of the sound. FFmpeg reads only the file
// itself, through the file-system seam; playlist and concatenation inputs are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/media/decoded_image.h"
#include "vellora_core/media/encoded_thumbnail.h"
#include "vellora_core/util/error.h"

namespace vellora::core::media {

inline constexpr std::uint32_t kWaveformWidth = 480;
inline constexpr std::uint32_t kWaveformHeight = 240;
inline constexpr std::uint32_t kWaveformSampleRate = 22050;

// A frame `limit` wide, height in proportion, WebP at quality 75; one too tall
// for WebP has its height held to WebP's largest side and the width in proportion.
Result<EncodedThumbnail, Error> make_video_thumbnail(const std::string& path, std::uint32_t limit,
                                                     platform::FileSystem& files);
// The same frame as RGBA pixels, before the encode.
Result<DecodedImage, Error> make_video_frame(const std::string& path, std::uint32_t limit,
                                             platform::FileSystem& files);
// The waveform of the first audio stream: 480 x 240, WebP at quality 50.
Result<EncodedThumbnail, Error> make_audio_thumbnail(const std::string& path, platform::FileSystem& files);

// Per-bin minimum and maximum of mono samples in [-1, 1].
struct WaveformBins {
    std::uint32_t bin_size = 0;
    std::vector<float> min;
    std::vector<float> max;
};
// The bin size for a duration at 22,050 samples a second over 480 bins.
std::uint32_t waveform_bin_size(double duration_seconds);
// Per-bin minima and maxima kept as samples arrive, for a stated duration
// in seconds (0 when unknown). A stated duration fixes the bin size until the
// sound runs far past it; without one, or past that, the bins are merged in
// pairs whenever they would pass twice the picture's width, so memory stays
// bounded whatever a header says.
class WaveformBinner {
public:
    explicit WaveformBinner(double stated_seconds);
    void add(std::int16_t s);
    std::uint64_t count() const { return count_; }
    std::size_t kept() const { return min_.size(); }
    WaveformBins finish() const;

private:
    void merge();
    std::uint32_t bin_;
    bool fixed_;
    std::uint32_t filled_ = 0;
    std::uint64_t count_ = 0;
    int peak_ = 0;
    std::vector<int> min_, max_;
};
// Reduces samples into `bins` bins of `bin_size` samples (the last bins may stay empty).
WaveformBins bin_samples(std::span<const float> samples, std::uint32_t bin_size, std::uint32_t bins = kWaveformWidth);
// RGBA pixels of the bars, (113, 92, 255) on transparency.
std::vector<std::uint8_t> render_waveform(const WaveformBins& bins, std::uint32_t width = kWaveformWidth,
                                          std::uint32_t height = kWaveformHeight);

}  // namespace vellora::core::media
