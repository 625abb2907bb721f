#include <string>

#include "base/log.h"
#include "libs/media/colors/palette.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/fs/metadata_json.h"
#include "vellora_core/media/media_type.h"

namespace vellora::core::entry_state {
namespace {

constexpr std::string_view kPaletteTarget = "vellora_core::entry_state::extract_color_palette";

bool palette_applies(const db::Entry& e) {
    if (!e.status.contains(db::EntryFlags::LOCAL_THUMB) || e.kind == db::EntryKind::Folder) return false;
    const media::MediaType k = media::mime_kind(e.content_type);
    const bool kind_ok = media::is_image_like(k) || k == media::MediaType::Video ||
                         (k == media::MediaType::Pdf && lower_extension(e.name) == std::optional<std::string>("ai"));
    if (!kind_ok) return false;
    const std::int64_t bits = e.status.bits & (db::EntryFlags::COLOR_PALETTE | db::EntryFlags::COLOR_PALETTE_FAIL);
    return bits != db::EntryFlags::COLOR_PALETTE;
}

// Palettes are of the thumbnail of `e`'s content: a row whose content changed
// meanwhile is not marked, and its own run makes its palette.
void palette_status(Stores& ctx, const db::Entry& e, std::int64_t bit) {
    auto r = db::fe::fe_inner::add_entry_status(ctx.database(), e.id, db::EntryFlags{bit}, e.content_hash);
    if (!r.ok())
        log::error(kPaletteTarget, "Failed to update status for file", {{"id", e.id}, {"error", r.error().log_text()}});
}

}  // namespace

StepResult extract_file_color_palette(LocalSide& ctx, const db::Entry& entry) {
    log::Span span("extract_file_color_palette");
    if (!palette_applies(entry)) return StepResult::unchanged();
    log::debug(kPaletteTarget, "Start extracting color palette for file", {{"id", entry.id}});
    if (!entry.content_hash) {
        const Error e = Error::with_text(ErrorKind::FileError, "File has no hash: " + std::to_string(entry.id));
        log::error(kPaletteTarget, "Failed to get file hash", {{"error", e.log_text()}});
        return StepResult::unchanged();
    }
    if (!ctx.thumbs) {
        log::error(kPaletteTarget, "Failed to read thumb", {{"id", entry.id}, {"error", "no thumbnail store"}});
        return StepResult::unchanged();
    }
    auto thumb = ctx.thumbs->get_thumb(*entry.content_hash);
    if (!thumb.ok()) {
        log::error(kPaletteTarget, "Failed to read thumb", {{"id", entry.id}, {"error", thumb.error().log_text()}});
        return StepResult::unchanged();
    }
    if (!*thumb) {
        log::error(kPaletteTarget, "Thumb not found for color extracting file", {{"id", entry.id}});
        return StepResult::unchanged();
    }
    auto palette = ::vellora::media::colors::make_color_palette((*thumb)->data, (*thumb)->content_type, 10);
    if (!palette) {
        log::error(kPaletteTarget, "Failed to make_color_palette for file",
                   {{"id", entry.id}, {"error", palette.error().message()}});
        palette_status(ctx, entry, db::EntryFlags::COLOR_PALETTE_FAIL);
        return StepResult::unchanged();
    }
    std::string text;
    for (std::size_t i = 0; i < palette->size(); ++i) {
        if (i) text += ",";
        text += std::to_string((*palette)[i]);
    }
    db::Metadata meta = db::fe::metadata::clone(entry.metadata);
    meta.changed = std::set<std::string>{};
    fs::metadata_json::set_string(meta, "color_palette", text);
    auto changes = db::fe::metadata::changes(meta);
    if (changes && !changes->is_empty())
        return StepResult::of(
            api::update_entry_metadata_ops::add_entry_metadata(ctx, entry, std::move(*changes), entry.content_hash));
    palette_status(ctx, entry, db::EntryFlags::COLOR_PALETTE);
    return StepResult::unchanged();
}

}  // namespace vellora::core::entry_state
