// FileSide: the part of a library's context that reaches the files: the file
// system the operations' calls go through, the ignore rules, the thumbnail
// store, the readers of media and design files, the process's source and
// thumbnail services, and what to do with an entry whose file is gone.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "libs/fs_watch/ignore.h"
#include "platform/file_system.h"
#include "vellora_core/context/thumbnail_store.h"
#include "vellora_core/db/model.h"
#include "vellora_core/util/error.h"

namespace vellora::core {

namespace api::create_entry {
struct SourceServices;
class ImageThumbnailer;
}  // namespace api::create_entry
namespace fs {
class MediaReaders;
}
namespace media {
class DesignFormatReaders;
}
struct Context;

// What the file-system side does with an entry whose local copy is gone.
using LocalEntryMissingHandler = std::function<Result<void, Error>(Context&, const db::Entry&)>;

struct FileSide {
    fs_watch::IgnoreRules ignores;
    std::shared_ptr<ThumbnailStore> thumbs;
    // The process's services that the library's operations call, as the
    // library's providers gave them.
    std::shared_ptr<const api::create_entry::SourceServices> sources;
    std::shared_ptr<api::create_entry::ImageThumbnailer> image_thumbnailer;
    std::shared_ptr<media::DesignFormatReaders> design_readers;
    std::shared_ptr<const fs::MediaReaders> media_readers;  // built over design_readers
    LocalEntryMissingHandler local_entry_missing;
    // What the operations' file calls go through.
    std::shared_ptr<platform::FileSystem> file_system = platform::linux_file_system();

    platform::FileSystem& files() const { return *file_system; }
};

}  // namespace vellora::core
