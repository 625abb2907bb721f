#include "vellora_core/entry_state/remote_conversions.h"

#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core {
namespace {

bool pulled_has_thumb(const db::Metadata& m) {
    return db::fe::metadata::get_json(m, "has_thumb") == std::optional<std::string>("true");
}

// REMOTE_THUMB goes in before the metadata that announces it is written.
Result<void, Error> mark_remote_thumb(Stores& ctx, const db::Entry& entry, const db::Metadata& pulled) {
    if (pulled_has_thumb(entry.metadata) || !pulled_has_thumb(pulled)) return {};
    VL_TRY(db::fe::fe_inner::add_entry_status(ctx.database(), entry.id, db::EntryFlags{db::EntryFlags::REMOTE_THUMB}));
    return {};
}

}  // namespace

namespace remote_payload {

db::fe::EntryChanges entry_from_remote_payload(syncer::remote::RemoteEntry r) {
    db::fe::EntryChanges c;
    c.status = syncer::remote::remote_status(r);
    c.name_pinyin = util::pinyin::maybe_to_pinyin(r.name);
    c.tags = r.tag_ids ? db::ids_to_tag_text(*r.tag_ids) : std::nullopt;
    c.parent_id = r.parent_id;
    c.name = std::move(r.name);
    c.kind = r.kind;
    c.description = std::move(r.description);
    c.link = std::move(r.link);
    c.rating = r.rating;
    c.size = r.size;
    c.content_type = std::move(r.content_type);
    c.content_hash = std::move(r.content_hash);
    c.metadata = db::fe::metadata::clone(r.metadata);
    c.ranking = r.ranking;
    c.source_path = std::move(r.source_path);
    c.revision = r.revision;
    c.updated_at = r.updated_at;
    return c;
}

}  // namespace remote_payload

namespace pull {

Result<std::optional<db::Entry>, Error> merge_remote_metadata(Stores& ctx, const db::Entry& entry, db::Metadata pulled) {
    VL_TRY(mark_remote_thumb(ctx, entry, pulled));
    return db::fe::fe_inner::add_entry_metadata(ctx.database(), entry.id, std::move(pulled));
}

Result<std::optional<db::Entry>, Error> replace_remote_metadata(Stores& ctx, const db::Entry& entry,
                                                                std::string content_type, db::Metadata pulled) {
    VL_TRY(mark_remote_thumb(ctx, entry, pulled));
    return db::fe::fe_inner::update_entry_metadata(ctx.database(), entry.id, std::move(content_type), std::move(pulled));
}

}  // namespace pull
}  // namespace vellora::core
