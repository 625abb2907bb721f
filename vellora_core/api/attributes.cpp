/*
 * Changes a file entry's description, link, rating and metadata, and records the thumbnail made
 * for its content. The update functions and add_entry_metadata refuse reserved ids, pass over
 * folders, write the row through fe_inner and then, if the written row calls for it, queue the
 * change for the cloud. The order matters, because the queued operation takes its revision from
 * the row the write gives back. The thumbnail functions work on the database and the thumbnail
 * store and queue nothing themselves.
 */
#include "vellora_core/api/attributes.h"

#include <array>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "vellora_core/api/entry_paths.h"
#include "vellora_core/api/remote_queue.h"
#include "vellora_core/db/fe/entry_reads.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/fs/metadata_json.h"
#include "vellora_core/util/str.h"
#include "vellora_core/util/time.h"

namespace vellora::core::api {

namespace {

namespace ro = syncer::remote::op;
namespace inner = db::fe::fe_inner;
// Both limits are in characters, not bytes. An overlong description is cut, while an overlong link
// is refused.
constexpr std::size_t kMaxDescription = 5000;
constexpr std::size_t kMaxLink = 1000;

// Steps by the byte length of each decoded character, so "é1" in UTF-8, three bytes, counts as 2.
// The loop ends only because decode reports a length above zero.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += utf8::decode(s, i).len;
    return n;
}

// The thumbnail keys go to the cloud only once the thumbnail is there.
db::Metadata remove_thumb_keys(db::Metadata m) {
    if (m.is_empty()) return m;
    // Parsing without exceptions turns malformed text into a discarded value, which is no object,
    // so such metadata comes back unchanged.
    auto j = nlohmann::json::parse(m.json, nullptr, false);
    if (!j.is_object()) return m;
    for (const char* k : {"has_thumb", "thumb_hash", "thumb_height", "thumb_width"}) j.erase(k);
    m.json = j.dump();
    return m;
}

// Loads a file entry; none for no row and for a folder.
ApiResult<MaybeEntry> load_file(Stores& ctx, std::int64_t id) {
    VL_TRY_ASSIGN(MaybeEntry e, fetch_entry(ctx, id));
    if (e && is_folder(*e)) return MaybeEntry{};
    return e;
}

}  // namespace

// None stands for three cases here: no such row, a folder, or a text equal to the stored one.
ApiResult<MaybeEntry> update_entry_description(Stores& ctx, std::int64_t id, std::string_view description) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry e, load_file(ctx, id));
    if (!e) return e;
    // The cut comes before the comparison, so a 6000-character text whose first 5000 characters
    // are already stored counts as unchanged.
    std::string text(util::str::truncate_chars(description, kMaxDescription));
    if (e->description && *e->description == text) return MaybeEntry{};
    log_info("update_entry_description", "API update entry description", {{"id", id}});
    VL_TRY_ASSIGN(MaybeEntry s, inner::update_entry_description(ctx.database(), id, text, util::time::now(*ctx.clock)));
    // Text and time are taken from the written row, so the cloud gets what was stored.
    if (s && is_remote(*s))
        VL_TRY(queue_remote(ctx, s->revision, ro::UpdateEntryDescription{id, s->description.value_or(""), s->updated_at}));
    return s;
}

ApiResult<MaybeEntry> update_entry_link(Stores& ctx, std::int64_t id, std::string_view raw) {
    VL_TRY(check_not_reserved(id));
    // Trimming comes first, so a link of blanks becomes empty. An empty link passes the check
    // below and clears the stored one.
    std::string link = trim_white(raw);
    if (!link.empty() && link.compare(0, 4, "http") != 0) return err(Error::user("请输入以 http 开头的网址",
                                                                                 "Enter a web address that starts with http"));
    if (char_count(link) > kMaxLink) return err(Error::user("网址过长，需少于 " + std::to_string(kMaxLink) + " 字符",
                                                                "The web address is too long: it must be shorter than " +
                                                                    std::to_string(kMaxLink) + " characters"));
    // The row is read only after the text has passed, so a bad link is an error even for an id
    // without a row.
    VL_TRY_ASSIGN(MaybeEntry e, load_file(ctx, id));
    if (!e) return e;
    if (e->link && *e->link == link) return MaybeEntry{};
    log_info("update_entry_link", "API update entry link", {{"id", id}, {"link", link}});
    VL_TRY_ASSIGN(MaybeEntry s, inner::update_entry_link(ctx.database(), id, link, util::time::now(*ctx.clock)));
    if (s && is_remote(*s)) VL_TRY(queue_remote(ctx, s->revision, ro::UpdateEntryLink{id, link, s->updated_at}));
    return s;
}

ApiResult<MaybeEntry> update_entry_rating(Stores& ctx, std::int64_t id, std::optional<std::int32_t> rating) {
    VL_TRY(check_not_reserved(id));
    VL_TRY_ASSIGN(MaybeEntry e, load_file(ctx, id));
    if (!e) return e;
    // An absent rating takes part in the comparison: none over 3 is a change that clears it, none
    // over none is not.
    if (e->rating == rating) return e;  // unchanged: the stored entry, nothing written
    log_info("update_entry_rating", "API update entry rating",
             {{"id", id}, {"rating", rating ? std::to_string(*rating) : std::string("None")}});
    VL_TRY_ASSIGN(MaybeEntry s, inner::update_entry_rating(ctx.database(), id, rating, util::time::now(*ctx.clock)));
    if (s && is_remote(*s)) VL_TRY(queue_remote(ctx, s->revision, ro::UpdateEntryRating{id, rating, s->updated_at}));
    return s;
}

namespace update_entry_metadata_ops {
// Of the entry passed in, only the id and whether it is a folder are used. The flags that decide
// about the cloud come from the row after the write.
ApiResult<MaybeEntry> add_entry_metadata(Stores& ctx, const Entry& entry, db::Metadata metadata,
                                         std::optional<std::string> content_hash) {
    VL_TRY(check_not_reserved(entry.id));
    if (is_folder(entry)) return MaybeEntry{};
    log_debug("update_entry_metadata", "API add entry metadata", {{"id", entry.id}});
    VL_TRY_ASSIGN(MaybeEntry s, inner::add_entry_metadata(ctx.database(), entry.id, metadata, content_hash));
    // A row whose content moved on was not written: nothing to announce.
    if (s && content_hash && s->content_hash != content_hash) return s;
    if (s && is_remote(*s)) {
        if (!s->status.contains(db::EntryFlags::REMOTE_THUMB)) metadata = remove_thumb_keys(std::move(metadata));
        // With the thumbnail keys stripped there may be nothing left to send, and then no
        // operation is queued.
        if (!metadata.is_empty()) VL_TRY(queue_remote(ctx, s->revision, ro::AddEntryMetadata{entry.id, metadata}));
    }
    return s;
}
}  // namespace update_entry_metadata_ops

// These are the four keys that remove_thumb_keys erases; a key added here must be added there too,
// or it reaches the cloud early.
void set_thumbnail_keys(db::Metadata& m, const db::ThumbRecord& thumbnail) {
    fs::metadata_json::set_i32(m, "thumb_width", thumbnail.width);
    fs::metadata_json::set_i32(m, "thumb_height", thumbnail.height);
    fs::metadata_json::set_string(m, "thumb_hash", thumbnail.hash);
    fs::metadata_json::set_bool(m, "has_thumb", true);
}

ApiResult<MaybeEntry> record_thumbnail(Stores& ctx, const Entry& entry, const db::ThumbRecord& thumbnail,
                                       std::optional<std::string> content_hash) {
    db::Metadata meta = db::fe::metadata::clone(entry.metadata);
    // Starting from an empty set of changes leaves only the thumbnail keys to be written, not the
    // entry's other metadata.
    meta.changed = std::set<std::string>{};
    set_thumbnail_keys(meta, thumbnail);
    auto changes = db::fe::metadata::changes(meta);
    if (!changes || changes->is_empty()) return MaybeEntry{};
    return inner::add_entry_metadata(ctx.database(), entry.id, std::move(*changes), std::move(content_hash));
}

ApiResult<void> record_taken_thumbnail(Stores& ctx, const Entry& entry, const db::ThumbRecord& thumbnail,
                                       const std::string& content_hash) {
    // None comes back when the thumbnail keys did not change, and then the REMOTE_THUMB mark
    // stays. Once the mark is cleared, add_entry_metadata and update_entry_metadata hold the
    // thumbnail keys back from the cloud.
    VL_TRY_ASSIGN(MaybeEntry recorded, record_thumbnail(ctx, entry, thumbnail, content_hash));
    // A row whose content moved on comes back unwritten: its mark is the new content's.
    if (recorded && recorded->content_hash == content_hash && recorded->status.contains(db::EntryFlags::REMOTE_THUMB))
        VL_TRY(inner::subtract_entry_status(ctx.database(), entry.id, db::EntryFlags{db::EntryFlags::REMOTE_THUMB}));
    return {};
}

ApiResult<void> record_shared_thumbnail(Stores& ctx, const std::string& content_hash,
                                        const db::ThumbRecord& thumbnail) {
    VL_TRY_ASSIGN(std::vector<Entry> sharing, db::fe::load_entries_by_content_hash(ctx.database(), content_hash));
    for (const Entry& other : sharing) {
        if (other.is_deleted || is_folder(other) || !other.status.contains(db::EntryFlags::LOCAL_THUMB)) continue;
        // The first failure ends the loop, so the rows after it are not reached.
        VL_TRY(record_taken_thumbnail(ctx, other, thumbnail, content_hash));
    }
    return {};
}

// Equal hashes share a mutex, so work on one content takes turns for as long as the caller keeps
// the returned lock. Different contents can share one too: hash values 5 and 69 both give slot 5
// of 64. A thread holding one turn must therefore not ask for another.
std::unique_lock<std::mutex> content_thumbnail_turn(const std::string& content_hash) {
    static std::array<std::mutex, 64> turns;
    return std::unique_lock(turns[std::hash<std::string>{}(content_hash) % turns.size()]);
}

ApiResult<MaybeEntry> replace_content_thumbnail(LocalSide& ctx, const std::string& content_hash,
                                                const std::function<ApiResult<db::ThumbRecord>()>& store,
                                                const std::function<ApiResult<MaybeEntry>(const db::ThumbRecord&)>& record) {
    if (!ctx.thumbs) return err(Error::with_text(ErrorKind::MakeThumbnail, "no thumbnail store"));
    // The old thumbnail must be read before store() runs, as it may be overwritten there.
    auto before = ctx.thumbs->get_thumb(content_hash);
    VL_TRY_ASSIGN(db::ThumbRecord stored, store());
    auto recorded = record(stored);
    // If the old thumbnail could not be read, there is nothing known to put back, so the new one
    // stays even though recording failed.
    if (recorded.ok() || !before.ok()) return recorded;
    // No earlier thumbnail means that going back is deleting the new one.
    const bool back = *before ? ctx.thumbs->put_thumb(content_hash, (*before)->content_type, (*before)->width,
                                                      (*before)->height, (*before)->data)
                                    .ok()
                              : ctx.thumbs->delete_thumb(content_hash).ok();
    // A failed restoration is only logged; the caller still gets the error from recording.
    if (!back)
        log::emit(target_of("replace_content_thumbnail"), log::Level::warn,
                  "API failed to give the content back its thumbnail", {{"content_hash", content_hash}});
    return recorded;
}

ApiResult<MaybeEntry> update_entry_metadata(Stores& ctx, const Entry& entry, std::string content_type,
                                            db::Metadata metadata) {
    VL_TRY(check_not_reserved(entry.id));
    if (is_folder(entry)) return MaybeEntry{};
    log_info("update_entry_metadata", "API update entry metadata", {{"id", entry.id}});
    VL_TRY_ASSIGN(MaybeEntry s, inner::update_entry_metadata(ctx.database(), entry.id, content_type, metadata));
    if (s && s->status.contains(db::EntryFlags::REMOTE | db::EntryFlags::REMOTE_BLOB)) {
        if (!s->status.contains(db::EntryFlags::REMOTE_THUMB)) metadata = remove_thumb_keys(std::move(metadata));
        // Queued even when stripping leaves no metadata, since the content type has to be sent as
        // well.
        VL_TRY(queue_remote(ctx, s->revision, ro::UpdateEntryMetadata{entry.id, std::move(content_type), metadata}));
    }
    return s;
}

}  // namespace vellora::core::api
