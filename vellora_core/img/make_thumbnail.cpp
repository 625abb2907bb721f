#include "vellora_core/img/make_thumbnail.h"

#include <optional>

#include "libs/media/guard.h"
#include "libs/media/images/load.h"
#include "libs/system_api/image.h"
#include "libs/system_api/services.h"
#include "platform/decode_budget.h"
#include "platform/scaled_decode.h"
#include "vellora_core/api/content_source.h"
#include "vellora_core/img/processing.h"
#include "vellora_core/library/providers.h"

namespace vellora::core::img::make_thumbnail {
namespace {

// A JPEG is decoded at the smallest DCT scale not narrower than the target,
// which skips most of the decoding work; a TIFF is read a strip or a row of
// tiles at a time into the target, never as a whole picture. What those
// decoders refuse takes the full decode.
std::optional<media::DecodedImage> reduced_thumbnail(const std::string& path, std::string_view mime, bool turned,
                                                     platform::FileSystem& files) {
    const bool jpeg = mime == "image/jpeg";
    if (!jpeg && mime != "image/tiff") return std::nullopt;
    auto g = ::vellora::media::run_guarded([&] {
        return jpeg ? platform::scaled_decode_jpeg(path, processing::kThumbnailWidth, turned, files)
                    : platform::scaled_decode_tiff(path, processing::kThumbnailWidth, turned, files);
    });
    if (g.failed || !*g.value) return std::nullopt;
    platform::ScaledRgba& s = **g.value;
    if (s.width == 0 || s.height == 0) return std::nullopt;
    return media::DecodedImage{s.width, s.height, media::ColorType::Rgba8, std::move(s.pixels)};
}

// The desktop's rendering of a picture our decoders cannot read (a drawing),
// as an entry of it gets it.
Result<db::ThumbRecord, Error> shell_picture(const system_api::Services& system, ThumbnailStore& store,
                                             const std::string& key, const std::string& path) {
    auto raw = system_api::image::shell_thumbnail(system, path);
    if (!raw) return err(Error::with_text(ErrorKind::MakeThumbnail, "Native make thumbnail failed"));
    VL_TRY_ASSIGN(media::EncodedThumbnail t,
                  processing::thumbnail_from_raw(std::move(*raw), processing::kThumbnailWidth));
    return store.put_thumb(key, t.content_type, static_cast<std::int32_t>(t.width),
                           static_cast<std::int32_t>(t.height), t.data);
}

}  // namespace

Result<db::ThumbRecord, Error> save_thumbnail(ThumbnailStore& store, const std::string& key,
                                              media::DecodedImage image, std::int32_t orientation) {
    VL_TRY_ASSIGN(media::EncodedThumbnail t, processing::encode_thumbnail(std::move(image), orientation));
    return store.put_thumb(key, t.content_type, static_cast<std::int32_t>(t.width),
                           static_cast<std::int32_t>(t.height), t.data);
}

Result<db::ThumbRecord, Error> image_thumbnail(ThumbnailStore& store, const std::string& key,
                                               const std::string& path, std::string_view mime,
                                               std::int32_t orientation, bool fast,
                                               media::DesignFormatReaders* readers) {
    // The full picture and its scaled copy count against the decode memory
    // until the thumbnail is stored.
    platform::DecodeScope memory;
    media::DecodedImage scaled;
    // The width limit holds for the picture as shown: one that is turned a
    // quarter is bounded by its stored height.
    const bool turned = orientation >= 5 && orientation <= 8;
    platform::FileSystem& files = readers ? readers->files() : *platform::linux_file_system();
    if (fast) {
        VL_TRY_ASSIGN(scaled, processing::fast_thumbnail(path, processing::kThumbnailWidth, turned, files));
        return save_thumbnail(store, key, std::move(scaled), orientation);
    }
    platform::DecodeAttempt reducing;
    if (auto reduced = reduced_thumbnail(path, mime, turned, files)) {
        scaled = std::move(*reduced);
    } else {
        // What the reduced decode held is freed, and is not counted beside the full decode.
        reducing.failed();
        // A reader that can draw the picture at the thumbnail's size gives it
        // so, and the scaling below then keeps it as it is.
        VL_TRY_ASSIGN(media::DecodedImage full,
                      media::open_image(path, mime, readers, {processing::kThumbnailWidth, turned}));
        VL_TRY_ASSIGN(scaled, processing::thumbnail(std::move(full), processing::kThumbnailWidth, turned));
    }
    return save_thumbnail(store, key, std::move(scaled), orientation);
}

Result<media::EncodedThumbnail, Error> BytesThumbnailer::thumbnail_from_bytes(std::span<const std::uint8_t> bytes,
                                                                              std::string_view mime,
                                                                              std::uint32_t max_size) {
    platform::DecodeScope memory;
    auto decoded = ::vellora::media::images::open_image("", mime, bytes);
    if (!decoded) return err(media::from_media_error(decoded.error()));
    VL_TRY_ASSIGN(media::DecodedImage scaled, processing::thumbnail(std::move(*decoded), max_size));
    return processing::encode_thumbnail(std::move(scaled), 1);
}

Result<db::ThumbRecord, Error> BytesThumbnailer::thumbnail_from_file(const FileSide& side, const std::string& key,
                                                                     const std::filesystem::path& file,
                                                                     std::string_view mime) {
    if (!side.thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "No thumbnail store"));
    ThumbnailStore& store = *side.thumbs;
    const std::string path = file.string();
    media::DesignFormatReaders* readers = side.design_readers.get();
    if (platform::scaled_decoder_reads(path, side.files())) return image_thumbnail(store, key, path, mime, 0, true, readers);
    // Any other picture is made as the library makes an entry's thumbnail of
    // it: the general decoder, then the desktop's rendering.
    auto made = image_thumbnail(store, key, path, mime, 0, false, readers);
    if (made || !side.sources || !side.sources->system) return made;
    auto rendered = shell_picture(*side.sources->system, store, key, path);
    if (rendered) return rendered;
    return made;
}

void install(library::Providers& providers) { providers.image_thumbnailer = std::make_shared<BytesThumbnailer>(); }

}  // namespace vellora::core::img::make_thumbnail
