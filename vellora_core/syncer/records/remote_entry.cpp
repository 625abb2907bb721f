/*
 * Turns local entries and tags into the cloud's records and back, and gives those records their
 * JSON form. The two field tables serve writing and reading alike, so to_json and the readers are
 * single codec calls. Going out, from_entry reads the tags text into ids; coming in,
 * entry_from_remote writes them back as text and derives the status and pinyin, which the cloud
 * copy lacks. Unreadable pieces and repeats are dropped on that trip, so same_as_remote compares
 * tags in the form entry_from_remote stores.
 */
#include "vellora_core/syncer/records/remote_entry.h"

#include <utility>

#include "libs/codec/codec.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/syncer/records/wire_kinds.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::syncer::remote {

VL_SPECIAL_MEMBERS_DEFAULT(RemoteEntry);

// The order of the rows is also the order of the array form, so moving a row changes which element
// fills which field. Rows marked optional may be missing from an object; tag_ids is not marked, so
// its key is required although the field can be empty.
VL_CODEC_RECORD(RemoteEntry, "struct RemoteEntry",
                field<&RemoteEntry::id, Id>("id"),
                field<&RemoteEntry::revision>("revision"),
                field<&RemoteEntry::parent_id, Id>("parent_id"),
                field<&RemoteEntry::name>("name"),
                field<&RemoteEntry::kind, wire::EntryKindNumber>("kind"),
                field<&RemoteEntry::description>("description", optional),
                field<&RemoteEntry::link>("link", optional),
                field<&RemoteEntry::tag_ids, wire::OptCloudIdList>("tag_ids"),
                field<&RemoteEntry::rating>("rating", optional),
                field<&RemoteEntry::size, Id>("size"),
                field<&RemoteEntry::content_type>("content_type"),
                field<&RemoteEntry::content_hash>("content_hash", optional),
                field<&RemoteEntry::metadata, wire::MetadataObject>("metadata"),
                field<&RemoteEntry::ranking, Id>("ranking"),
                field<&RemoteEntry::created_at, wire::Time>("created_at"),
                field<&RemoteEntry::updated_at, wire::Time>("updated_at"),
                field<&RemoteEntry::source_path>("source_path", optional));

// The group_id key has to be present even for a tag without a group, where it is null.
VL_CODEC_RECORD(RemoteTag, "struct RemoteTag",
                field<&RemoteTag::id, Id>("id"),
                field<&RemoteTag::revision>("revision"),
                field<&RemoteTag::name>("name"),
                field<&RemoteTag::group_id, OptId>("group_id"));

namespace {

// A fixed set of ASCII characters, so the locale has no say and no byte of a multi-byte UTF-8
// character matches.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The tags text as ids: trimmed, split at "|", pieces that do not read left out.
std::optional<std::vector<std::int64_t>> tag_ids_of(const std::optional<std::string>& tags) {
    if (!tags) return std::nullopt;
    std::string_view s = *tags;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    std::vector<std::int64_t> ids;
    // " 12|x||13 " is trimmed to "12|x||13" and gives the pieces "12", "x", "" and "13", so the
    // ids 12 and 13. The last piece has no bar after it: substr then takes the rest and the loop
    // ends. Repeats stay, so "7|3|7" gives three ids.
    while (true) {
        auto bar = s.find('|');
        auto id = codec::json_id::parse_i64(s.substr(0, bar));
        if (id.ok()) ids.push_back(*id);
        if (bar == std::string_view::npos) break;
        s.remove_prefix(bar + 1);
    }
    // An empty list is never returned: "" and "|x||" end up the same as no tags and are written as
    // null.
    if (ids.empty()) return std::nullopt;
    return ids;
}

// Repeats go here: 3, 1, 3 becomes "3|1".
std::optional<std::string> tags_text_of(const std::optional<std::vector<std::int64_t>>& ids) {
    if (!ids) return std::nullopt;
    return db::ids_to_tag_text(*ids);
}

}  // namespace

RemoteEntry RemoteEntry::from_entry(db::Entry e) {
    RemoteEntry r;
    r.id = e.id;
    r.revision = e.revision;
    r.parent_id = e.parent_id;
    r.name = std::move(e.name);
    r.kind = e.kind;
    r.description = std::move(e.description);
    r.link = std::move(e.link);
    r.tag_ids = tag_ids_of(e.tags);
    r.rating = e.rating;
    r.size = e.size;
    r.content_type = std::move(e.content_type);
    r.content_hash = std::move(e.content_hash);
    r.metadata = db::fe::metadata::clone(e.metadata);
    r.ranking = e.ranking;
    r.created_at = e.created_at;
    r.updated_at = e.updated_at;
    r.source_path = std::move(e.source_path);
    return r;
}

// Filled by position, so this must follow the member order of RemoteTag.
RemoteTag RemoteTag::from_tag(const db::Tag& tag) { return {tag.id, tag.revision, tag.name, tag.group_id}; }

db::Tag RemoteTag::to_tag() const {
    db::Tag tag;
    tag.id = id;
    tag.revision = revision;
    tag.group_id = group_id;
    tag.name = name;
    tag.pinyin = db::tags::pinyin_form(name);
    tag.category = db::tags::category_of(name);
    return tag;
}

db::EntryFlags remote_status(const RemoteEntry& remote) {
    db::EntryFlags f;
    f.insert(db::EntryFlags::REMOTE);
    if (remote.kind == db::EntryKind::Folder) return f;
    f.insert(db::EntryFlags::REMOTE_BLOB);
    // The value is compared as JSON text, so the boolean true matches and the string "yes" does
    // not.
    if (db::fe::metadata::get_json(remote.metadata, "has_thumb") == std::optional<std::string>("true"))
        f.insert(db::EntryFlags::REMOTE_THUMB);
    if (db::fe::metadata::color_palette(remote.metadata)) f.insert(db::EntryFlags::COLOR_PALETTE);
    return f;
}

db::Entry entry_from_remote(RemoteEntry r) {
    db::Entry e;
    e.status = remote_status(r);
    e.id = r.id;
    e.revision = r.revision;
    e.parent_id = r.parent_id;
    // Must come before the move of r.name below, which leaves that string unspecified.
    e.name_pinyin = util::pinyin::maybe_to_pinyin(r.name);
    e.name = std::move(r.name);
    e.kind = r.kind;
    e.description = std::move(r.description);
    e.link = std::move(r.link);
    e.tags = tags_text_of(r.tag_ids);
    e.rating = r.rating;
    e.size = r.size;
    e.content_type = std::move(r.content_type);
    e.content_hash = std::move(r.content_hash);
    e.metadata = db::fe::metadata::clone(r.metadata);
    e.ranking = r.ranking;
    e.created_at = r.created_at;
    e.updated_at = r.updated_at;
    e.source_path = std::move(r.source_path);
    // These have no counterpart in RemoteEntry, so they start from fixed values, and
    // same_as_remote ignores them.
    e.inode.reset();
    e.mtime.reset();
    e.is_hidden = db::SyncMode::Normal;
    e.is_deleted = false;
    return e;
}

// The cloud ids go through the same conversion as in entry_from_remote, so a local "3|1|3" is
// unequal to the ids 3, 1, 3, whose text is "3|1". Metadata is serialized on both sides only once
// the fields before it have matched.
bool same_as_remote(const db::Entry& e, const RemoteEntry& r) {
    return e.id == r.id && e.revision == r.revision && e.parent_id == r.parent_id && e.name == r.name &&
           e.kind == r.kind && e.description == r.description && e.link == r.link &&
           e.tags == tags_text_of(r.tag_ids) && e.rating == r.rating && e.size == r.size &&
           e.content_type == r.content_type && e.content_hash == r.content_hash &&
           db::fe::metadata::json_text_equal(db::fe::metadata::to_json(e.metadata),
                                             db::fe::metadata::to_json(r.metadata)) &&
           e.ranking == r.ranking && e.created_at == r.created_at && e.updated_at == r.updated_at &&
           e.source_path == r.source_path;
}

std::string to_json(const RemoteEntry& remote) { return codec::write(remote); }
Result<RemoteEntry, codec::Error> remote_entry_from_json(std::string_view text) {
    return codec::read_text<RemoteEntry>(text);
}
std::string to_json(const RemoteTag& tag) { return codec::write(tag); }
Result<RemoteTag, codec::Error> remote_tag_from_json(std::string_view text) {
    return codec::read_text<RemoteTag>(text);
}

}  // namespace vellora::core::syncer::remote
