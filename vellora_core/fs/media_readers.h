// The media readers of the core as the file-system layer asks for them: image
// headers (size, EXIF orientation, alpha) and what FFmpeg tells of a video.
#pragma once

#include <memory>

#include "vellora_core/fs/services.h"

namespace vellora::core::media {
class DesignFormatReaders;
}

namespace vellora::core::fs {

// The core's readers; the design formats go to `design` (none: they fail).
class LibraryMediaReaders final : public MediaReaders {
public:
    // `files`: what the video readers read through (the library's).
    LibraryMediaReaders(std::shared_ptr<platform::FileSystem> files, std::shared_ptr<media::DesignFormatReaders> design)
        : files_(std::move(files)), design_(std::move(design)) {}
    Result<ImageMd, Error> image_metadata(const std::filesystem::path& path) const override;
    Result<media::MediaMetadata, Error> extract_media_metadata(const std::filesystem::path& path) const override;

private:
    std::shared_ptr<platform::FileSystem> files_;
    std::shared_ptr<media::DesignFormatReaders> design_;
};

}  // namespace vellora::core::fs
