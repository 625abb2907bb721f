// What the library knows about an audio or video file: a few values of the
// container and one record per audio or video stream. The JSON form is shared
// with the cloud service, so key names, order and value types are fixed: every
// key is always written (absent values as null), a stream object starts with
// "kind" ("Audio" or "Video"), a rational is [numerator, denominator].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/special_members.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "libs/codec/value.h"

namespace vellora::core::media {

struct Rational {
    std::int32_t num = 0;
    std::int32_t den = 0;
    friend bool operator==(const Rational&, const Rational&) = default;
};

// Bit rates are kept whole (64-bit); containers report values past 2^31.
struct AudioMetadata {
    VL_SPECIAL_MEMBERS(AudioMetadata);

    std::uint64_t stream_index = 0;
    std::optional<std::uint64_t> bit_rate;
    std::optional<std::uint64_t> max_bit_rate;
    std::optional<std::uint16_t> channels;
    std::optional<std::uint32_t> frame_size;
    std::optional<std::uint32_t> rate;
    std::optional<Rational> time_base;
    std::optional<std::string> codec_name;
    std::optional<std::string> codec_tag;
    std::optional<std::string> format;
    friend bool operator==(const AudioMetadata&, const AudioMetadata&) = default;
};
VL_CODEC_DECLARE_RECORD(AudioMetadata);

struct VideoMetadata {
    VL_SPECIAL_MEMBERS(VideoMetadata);

    std::uint64_t stream_index = 0;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<Rational> aspect_ratio;
    std::optional<std::uint64_t> bit_rate;
    std::optional<std::uint64_t> max_bit_rate;
    std::optional<Rational> time_base;
    std::optional<std::string> codec_name;
    std::optional<std::string> codec_tag;
    std::optional<std::int32_t> level;
    std::optional<std::string> color_primaries;
    std::optional<std::string> color_range;
    std::optional<std::string> color_space;
    std::optional<std::string> color_trc;
    std::optional<std::string> pix_fmt;
    std::optional<Rational> fps;
    std::optional<std::string> chroma_location;
    friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};
VL_CODEC_DECLARE_RECORD(VideoMetadata);

struct StreamMetadata : std::variant<AudioMetadata, VideoMetadata> {
    using variant::variant;
};
VL_CODEC_DECLARE_UNION(StreamMetadata);

struct MediaMetadata {
    VL_SPECIAL_MEMBERS(MediaMetadata);

    double duration = 0;  // seconds; a value that is not finite is written as null
    std::optional<std::uint64_t> bit_rate;
    std::uint64_t nb_streams = 0;
    std::uint64_t nb_chapters = 0;
    std::string format;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    codec::Value extra;  // an object of tag texts, or null
    std::vector<StreamMetadata> streams;
    friend bool operator==(const MediaMetadata&, const MediaMetadata&) = default;
};
VL_CODEC_DECLARE_RECORD(MediaMetadata);

// The JSON form; reading also takes the nine-element array form.
std::string to_json(const MediaMetadata& m);
Result<MediaMetadata, codec::Error> media_metadata_from_json(std::string_view text);
Result<MediaMetadata, codec::Error> media_metadata_from_value(const codec::Value& v);

}  // namespace vellora::core::media
