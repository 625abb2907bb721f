#include "base/log.h"
#include "libs/media/images/decode.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core::entry_state {
namespace {

constexpr std::string_view kFetchThumbTarget = "vellora_core::entry_state::fetch_thumbnail";

// The media type the bytes show when they decode as an image; none otherwise.
std::optional<std::string> thumbnail_image_type(const std::vector<std::uint8_t>& bytes) {
    using ::vellora::media::images::ImageFormat;
    auto format = ::vellora::media::images::decoder_guess(bytes);
    if (!format || !::vellora::media::images::decode_as(*format, bytes).ok()) return std::nullopt;
    switch (*format) {
        case ImageFormat::Png: return "image/png";
        case ImageFormat::Jpeg: return "image/jpeg";
        case ImageFormat::Gif: return "image/gif";
        case ImageFormat::WebP: return "image/webp";
        case ImageFormat::Bmp: return "image/bmp";
        case ImageFormat::Tiff: return "image/tiff";
        case ImageFormat::Avif: return "image/avif";
        default: break;
    }
    return std::nullopt;
}

// The cloud's thumbnail of the content, opened and checked, not stored yet.
struct Downloaded {
    std::string content_type;
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> data;
};

Result<Downloaded, Error> download_thumbnail(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry) {
    log::Span span("download_thumbnail");
    if (!entry.content_hash)
        return err(Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id)));
    VL_TRY_ASSIGN(RemoteThumb thumb, http::client::get_thumbnail(cloud_side, *entry.content_hash));
    auto url = blocks::object_url(ctx.config.hosts(), thumb.hash, thumb.bucket, thumb.suffix);
    if (!url) return err(Error::with_text(ErrorKind::InvalidUrl, "Invalid remote thumb url"));
    log::debug(kFetchThumbTarget, "Downloading thumbnail for file", {{"id", entry.id}, {"url", *url}});
    VL_TRY_ASSIGN(std::vector<std::uint8_t> sealed, http::client::download_object(*url));
    VL_TRY_ASSIGN(std::vector<std::uint8_t> plain, blocks::open_object(thumb.chunker, thumb.secret, sealed, thumb.size.value_or(0)));
    // Kept only as the image its bytes show, never under a type the cloud names.
    auto type = thumbnail_image_type(plain);
    if (!type) return err(Error::wrap(ErrorKind::Chunker, "Thumbnail is not an image", "NotAnImage"));
    if (!ctx.thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "no thumbnail store"));
    return Downloaded{std::move(*type), thumb.width, thumb.height, std::move(plain)};
}

// The thumbnail stored for the content, read under the content's turn; none
// also when it cannot be read.
std::optional<db::ThumbRecord> stored_picture(LocalSide& ctx, const std::string& hash) {
    if (!ctx.thumbs) return std::nullopt;
    auto stored = ctx.thumbs->get_thumb(hash);
    if (!stored.ok() || !*stored) return std::nullopt;
    return std::move(**stored);
}

// The entry records the picture stored for its content, under the content's
// turn. A row that recorded another picture (the cloud's) loses REMOTE_THUMB:
// the stored one is uploaded in its place.
StepResult take_stored(LocalSide& ctx, const db::Entry& entry, const db::ThumbRecord& stored, const std::string& hash) {
    if (auto recorded = api::record_taken_thumbnail(ctx, entry, stored, hash); !recorded.ok())
        return StepResult::failed(recorded.error());
    return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                             db::EntryFlags{db::EntryFlags::LOCAL_THUMB}, hash));
}

// The cloud's picture becomes the content's unless one was stored while it
// was downloaded (sent with an upload, chosen by the user, made or fetched
// for another entry of the content): that one is kept and recorded instead.
StepResult store_downloaded(LocalSide& ctx, const db::Entry& entry, const Downloaded& got) {
    const std::string& hash = *entry.content_hash;
    auto turn = api::content_thumbnail_turn(hash);
    if (auto stored = stored_picture(ctx, hash)) {
        log::info(kFetchThumbTarget, "Take the thumbnail stored for the content meanwhile", {{"id", entry.id}});
        return take_stored(ctx, entry, *stored, hash);
    }
    auto put = ctx.thumbs->put_thumb(hash, got.content_type, got.width, got.height, got.data);
    if (!put.ok()) {
        log::error(kFetchThumbTarget, "Failed to fetch file thumbnail",
                   {{"error", put.error().log_text()}, {"id", entry.id}});
        return StepResult::failed(put.error());
    }
    log::info(kFetchThumbTarget, "Finish fetching file thumbnail", {{"id", entry.id}});
    // The rows record the picture now stored; the cloud holds it for this one.
    if (auto written = api::record_thumbnail(ctx, entry, *put, hash); !written.ok())
        return StepResult::failed(written.error());
    if (auto shared = api::record_shared_thumbnail(ctx, hash, *put); !shared.ok())
        return StepResult::failed(shared.error());
    return StepResult::of(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id,
                                                             db::EntryFlags{db::EntryFlags::LOCAL_THUMB}, hash));
}

}  // namespace

StepResult fetch_file_thumbnail(LocalSide& ctx, const CloudSide& cloud_side, const db::Entry& entry) {
    log::Span span("fetch_file_thumbnail");
    if (!fetch_thumbnail_applies(ctx, cloud_side, entry)) return StepResult::unchanged();
    // One picture is kept per content: one stored here, maybe chosen by the
    // user, is taken as it is rather than written over by the cloud's. The
    // turn is not held over the download: the write takes it again.
    if (entry.content_hash) {
        auto turn = api::content_thumbnail_turn(*entry.content_hash);
        if (auto stored = stored_picture(ctx, *entry.content_hash)) {
            log::info(kFetchThumbTarget, "Take the stored thumbnail of the content", {{"id", entry.id}});
            return take_stored(ctx, entry, *stored, *entry.content_hash);
        }
    }
    log::info(kFetchThumbTarget, "Start fetching file thumbnail", {{"id", entry.id}});
    auto r = download_thumbnail(ctx, cloud_side, entry);
    if (r.ok()) return store_downloaded(ctx, entry, *r);
    const Error& e = r.error();
    if (e.kind() == ErrorKind::HttpApi && is_cloud_not_found(e)) {
        log::info(kFetchThumbTarget, "File thumbnail not found", {{"id", entry.id}});
        return StepResult::of(db::fe::fe_inner::subtract_entry_status(ctx.database(), entry.id,
                                                                      db::EntryFlags{db::EntryFlags::REMOTE_THUMB}));
    }
    if (e.kind() == ErrorKind::HttpApi) return StepResult::failed(e);
    if (e.kind() == ErrorKind::Chunker) {
        log::error(kFetchThumbTarget, "Failed to parse remote thumbnail", {{"error", e.log_text()}, {"id", entry.id}});
        return StepResult::of(db::fe::fe_inner::subtract_entry_status(ctx.database(), entry.id,
                                                                      db::EntryFlags{db::EntryFlags::REMOTE_THUMB}));
    }
    log::error(kFetchThumbTarget, "Failed to fetch file thumbnail", {{"error", e.log_text()}, {"id", entry.id}});
    return StepResult::failed(e);
}

}  // namespace vellora::core::entry_state
