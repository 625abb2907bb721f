#include "vellora_core/entry_state/steps.h"

#include "vellora_core/api/attributes.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"

namespace vellora::core::entry_state {

StepResult StepResult::of(Result<std::optional<db::Entry>, Error> r) {
    if (!r.ok()) return failed(r.error());
    if (!*r) return unchanged();
    return updated(std::move(**r));
}

std::vector<NamedStep> default_steps() {
    return {{"fetch_file_thumbnail", [](Context& c, const db::Entry& e) { return fetch_file_thumbnail(c, c, e); }},
            {"fetch_file", [](Context& c, const db::Entry& e) { return fetch_file(c, c, e); }},
            {"extract_file_metadata", extract_file_metadata},
            {"make_file_thumbnail", make_file_thumbnail},
            {"extract_file_color_palette", extract_file_color_palette},
            {"upload_file", [](Context& c, const db::Entry& e) { return upload_file(c, c, c, e); }},
            {"upload_file_thumbnail", [](Context& c, const db::Entry& e) { return upload_file_thumbnail(c, c, e); }}};
}

std::optional<std::string> lower_extension(const std::string& name) { return db::fe::fe_impl::lower_extension(name); }

bool same_file(const platform::FsStat& a, const platform::FsStat& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified;
}

StepResult mark_thumbnail_uploaded(Stores& ctx, std::int64_t id, const db::ThumbRecord& thumbnail) {
    auto added = db::fe::fe_inner::add_entry_status(ctx.database(), id, db::EntryFlags{db::EntryFlags::REMOTE_THUMB});
    if (!added.ok()) return StepResult::failed(added.error());
    if (!*added) return StepResult::unchanged();
    db::Metadata keys;
    api::set_thumbnail_keys(keys, thumbnail);
    return StepResult::of(api::update_entry_metadata_ops::add_entry_metadata(ctx, **added, std::move(keys)));
}

}  // namespace vellora::core::entry_state
