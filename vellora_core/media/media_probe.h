// What FFmpeg tells about an audio or video file without decoding it: the
// container values, its tags and one record per audio or video stream.
// Inputs are opened with the file protocol only, so a playlist or concat file
// inside a library cannot make FFmpeg fetch URLs or read other files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/media/metadata.h"
#include "vellora_core/util/error.h"

struct AVFormatContext;
struct AVStream;

namespace vellora::core::media {

// Once per process; later calls return at once.
void init_ffmpeg();

// Closes the input on destruction.
struct InputCloser {
    void operator()(AVFormatContext* ctx) const;
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Opens and probes `path` as an FFmpeg input, read through `files`. Throws std::invalid_argument for
// a path that is not valid UTF-8 or holds a NUL (the callers' guard turns that
// into their own error).
Result<InputPtr, Error> open_input(const std::string& path, platform::FileSystem& files);

// The clockwise turn (0, 90, 180 or 270 degrees) the stream's display
// matrix asks for when it is shown; 0 without one.
int display_rotation(const AVStream* st);

inline constexpr std::string_view kFfmpegPanicText = "FFmpeg panics when extracing video metadata";

Result<MediaMetadata, Error> extract_media_metadata(const std::string& path, platform::FileSystem& files);

}  // namespace vellora::core::media
