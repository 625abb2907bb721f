// What the library keeps about a file besides its content: its creation and
// modification times and, by media type, the displayed pixel size,
// orientation and alpha of images or the stream data of videos.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"
#include "vellora_core/db/model.h"
#include "vellora_core/fs/services.h"
#include "vellora_core/media/metadata.h"
#include "vellora_core/util/error.h"

namespace vellora::core::fs::metadata {

struct FileMd {
    std::optional<media::MediaMetadata> media;
    db::Metadata metadata;
    // The image or video reader failed: reading again gives the same.
    bool unreadable = false;
};

// Never fails: a part that cannot be read is left out (image and video
// failures are logged).
FileMd file_md_from_path(platform::FileSystem& files, const std::filesystem::path& path, const MediaReaders& readers);

// RFC 3339, or "%Y-%m-%d %H:%M:%S%.f" as UTC, set as the file's creation time.
Result<void, Error> set_creation_time(const std::filesystem::path& path, std::string_view text);

}  // namespace vellora::core::fs::metadata
