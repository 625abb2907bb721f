/*
 * Passes the file-system layer's metadata requests on to the core's image and video readers, and
 * narrows the image result to size, orientation and alpha.
 */
#include "vellora_core/fs/media_readers.h"

#include "vellora_core/media/image_metadata.h"
#include "vellora_core/media/image_open.h"
#include "vellora_core/media/media_probe.h"

namespace vellora::core::fs {

Result<ImageMd, Error> LibraryMediaReaders::image_metadata(const std::filesystem::path& path) const {
    VL_TRY_ASSIGN(auto md, media::image_metadata(path.string(), design_.get()));
    ImageMd out;
    // Width and height come as a pair, so either both are set or both keep their defaults; a
    // missing value is not an error.
    if (md.dimensions) {
        out.width = md.dimensions->first;
        out.height = md.dimensions->second;
    }
    if (md.orientation) out.orientation = static_cast<std::uint16_t>(*md.orientation);
    if (md.color_type) out.color_has_alpha = media::has_alpha(*md.color_type);
    return out;
}

Result<media::MediaMetadata, Error> LibraryMediaReaders::extract_media_metadata(const std::filesystem::path& path) const {
    return media::extract_media_metadata(path.string(), *files_);
}

}  // namespace vellora::core::fs
