// The makers that store what they make: an image entry's thumbnail (the
// normal decode, or the scaled decode for very large images) and the
// thumbnail of image bytes supplied with a new entry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/context/thumbnail_store.h"
#include "vellora_core/media/image_open.h"
#include "vellora_core/util/error.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::img::make_thumbnail {

// Decodes the file (`fast`: scaled while decoding), scales it so that it is
// at most 480 wide once turned by `orientation`, turns it and stores it under
// "thumb/" + key.
Result<db::ThumbRecord, Error> image_thumbnail(ThumbnailStore& store, const std::string& key,
                                               const std::string& path, std::string_view mime,
                                               std::int32_t orientation, bool fast,
                                               media::DesignFormatReaders* readers = nullptr);
Result<db::ThumbRecord, Error> save_thumbnail(ThumbnailStore& store, const std::string& key,
                                              media::DecodedImage image, std::int32_t orientation);

// Supplied bytes decoded by their first bytes, then the same scaling; no
// orientation is applied. A file the user chose takes image_thumbnail's
// scaled decode when that has a decoder for it, else the way the library's
// entries of that picture get their thumbnail.
class BytesThumbnailer final : public api::create_entry::ImageThumbnailer {
public:
    Result<media::EncodedThumbnail, Error> thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                                std::string_view mime,
                                                                std::uint32_t max_size) override;
    Result<db::ThumbRecord, Error> thumbnail_from_file(const FileSide& side, const std::string& key,
                                                       const std::filesystem::path& file,
                                                       std::string_view mime) override;
};

// The library's providers get `image_thumbnailer`.
void install(library::Providers& providers);

}  // namespace vellora::core::img::make_thumbnail
