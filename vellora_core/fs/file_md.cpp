/*
 * Gathers the times of a file from its stat and then, by its media type, asks an image or a video
 * reader for size, orientation, alpha or stream data. The times are written first, so they survive
 * a reader that fails; the failure is logged and flagged in the result instead of being returned
 * as an error. Setting a creation time from text is separate and does report its errors.
 */
#include "vellora_core/fs/file_md.h"

#include <limits>
#include <string>

#include "base/log.h"
#include "platform/file_info.h"
#include "vellora_core/fs/media_type.h"
#include "vellora_core/fs/metadata_json.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/util/time.h"

namespace vellora::core::fs::metadata {

namespace {

constexpr std::string_view kFileMdTarget = "vellora_core::fs::metadata";

// Caps a value that does not fit: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
std::int32_t clamp_i32(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                     : static_cast<std::int32_t>(v);
}

// The kinds that go to the image reader. Video has its own branch, and a kind in neither group
// keeps only its times.
bool is_image_kind(core::media::MediaType k) {
    using T = core::media::MediaType;
    return k == T::Image || k == T::Psd || k == T::Eps || k == T::Gif || k == T::Svg || k == T::ProprietaryImage;
}

}  // namespace

FileMd file_md_from_path(platform::FileSystem& files, const std::filesystem::path& path, const MediaReaders& readers) {
    log::Span span("file_md_from_path");
    log::trace(kFileMdTarget, "file_md_from_path", {{"path", debug_quote(path.string())}});
    FileMd md;
    // A failed stat is skipped without a log line, and the media type is still examined.
    if (auto st = files.stat(path); st.ok()) {
        using std::chrono::nanoseconds;
        // Not every file system records a birth time, so the key may be absent while the
        // modification time is there.
        if (st->created)
            metadata_json::set_string(md.metadata, "creation",
                                      core::util::time::to_rfc3339_millis(core::util::time::DateTime(
                                          std::chrono::duration_cast<nanoseconds>(st->created->time_since_epoch()))));
        metadata_json::set_string(md.metadata, "modification",
                                  core::util::time::to_rfc3339_millis(core::util::time::DateTime(
                                      std::chrono::duration_cast<nanoseconds>(st->modified.time_since_epoch()))));
    }

    auto kind = core::media::mime_kind(media_type::from_path(files, path));
    using T = core::media::MediaType;
    if (is_image_kind(kind)) {
        auto im = readers.image_metadata(path);
        if (!im.ok()) {
            log::warn(kFileMdTarget, "Failed to get image metadata: " + debug_quote(path.string()) + ", reason: " + im.error().log_text());
            md.unreadable = true;
            return md;
        }
        // An image size is written only as a pair; a lone width or height is dropped. The
        // orientation does not depend on it.
        bool has_size = im->width && im->height;
        if (im->orientation) {
            metadata_json::set_i32(md.metadata, "orientation", *im->orientation);
        }
        if (has_size) {
            // Orientations 5 to 8 turn the picture by a quarter, so the sides trade places: 4000
            // by 3000 with orientation 6 is stored as 3000 by 4000.
            bool swap = im->orientation && *im->orientation >= 5;
            metadata_json::set_i32(md.metadata, "image_width", clamp_i32(swap ? *im->height : *im->width));
            metadata_json::set_i32(md.metadata, "image_height", clamp_i32(swap ? *im->width : *im->height));
        }
        // GIF and SVG count as having alpha whatever the reader says. False is never written, so a
        // missing key means either no alpha or not known.
        if (kind == T::Gif || kind == T::Svg || (im->color_has_alpha && *im->color_has_alpha))
            metadata_json::set_bool(md.metadata, "has_alpha", true);
    } else if (kind == T::Video) {
        auto mm = readers.extract_media_metadata(path);
        if (!mm.ok()) {
            log::error(kFileMdTarget, "Failed to get video metadata: " + debug_quote(path.string()) + ", reason: " + mm.error().log_text());
            md.unreadable = true;
            return md;
        }
        // Unlike for images, each side is written on its own if present.
        if (mm->width) metadata_json::set_i32(md.metadata, "image_width", clamp_i32(*mm->width));
        if (mm->height) metadata_json::set_i32(md.metadata, "image_height", clamp_i32(*mm->height));
        // Comes last because the move empties mm, whose width and height are read above.
        md.media = std::move(mm).value();
    }
    return md;
}

Result<void, Error> set_creation_time(const std::filesystem::path& path, std::string_view text) {
    // The text is parsed before the file is touched, so bad text gives a date error even if the
    // path does not exist.
    auto t = core::util::time::parse_datetime(text);
    if (!t.ok()) return err(Error::from_date_parse(t.error()));
    // Setting a birth time is a no-op here, but a path that cannot be opened is still an error.
    auto st = platform::file_info().stat(path);
    if (!st.ok()) return err(Error::from_io(st.error()));
    auto r = platform::file_info().set_creation_time(path, *t);
    if (!r.ok()) return err(Error::from_io(r.error()));
    return {};
}

}  // namespace vellora::core::fs::metadata
