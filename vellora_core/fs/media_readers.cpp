#include "vellora_core/fs/media_readers.h"

#include "vellora_core/media/image_metadata.h"
#include "vellora_core/media/media_probe.h"

namespace vellora::core::fs {

namespace {

class LibraryReaders final : public MediaReaders {
public:
    Result<ImageMd, Error> image_metadata(const std::filesystem::path& path) const override {
        VL_TRY_ASSIGN(auto md, media::image_metadata(path.string()));
        ImageMd out;
        if (md.dimensions) {
            out.width = md.dimensions->first;
            out.height = md.dimensions->second;
        }
        if (md.orientation) out.orientation = static_cast<std::uint16_t>(*md.orientation);
        if (md.color_type) out.color_has_alpha = media::has_alpha(*md.color_type);
        return out;
    }
    Result<media::MediaMetadata, Error> extract_media_metadata(const std::filesystem::path& path) const override {
        return media::extract_media_metadata(path.string());
    }
};

}  // namespace

const MediaReaders& library_media_readers() {
    static const LibraryReaders readers;
    return readers;
}

}  // namespace vellora::core::fs
