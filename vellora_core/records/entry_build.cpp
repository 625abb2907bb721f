// Building the interface record of an entry from its row and metadata.

#include "base/utf8.h"
#include "libs/codec/codec.h"
#include "vellora_core/records/entry.h"

namespace vellora::core::records {

namespace {

using db::EntryFlags;

// The metadata object, or null when the text is empty or no JSON object.
codec::Value parse_metadata(const db::Metadata& m) {
    // Rows without metadata skip the parser; the null value returned makes later lookups find
    // nothing.
    if (m.is_empty()) return {};
    auto v = codec::parse(m.json);
    // Valid JSON that is not an object, such as `[1]`, is treated like unreadable text.
    if (!v.ok() || !v->is_object()) return {};
    return std::move(v).value();
}

// The pointer leads into `meta`, which must outlive it.
const codec::Value* member(const codec::Value& meta, std::string_view key) {
    return meta.is_object() ? meta.find(key) : nullptr;
}

const std::string* text_of(const codec::Value& meta, std::string_view key) {
    const auto* v = member(meta, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// A metadata number: a JSON integer within the signed 32-bit range.
std::optional<std::int64_t> number_of(const codec::Value& meta, std::string_view key) {
    const auto* v = member(meta, key);
    if (!v) return std::nullopt;
    // 2147483647 passes and 2147483648 does not. A number written as 640.0 satisfies neither this
    // check nor the next and counts as absent.
    if (v->is_uint() && v->as_uint() <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int64_t>(v->as_uint());
    // There is no upper bound here: this branch relies on the codec holding non-negative integers
    // as unsigned, so that only negative ones arrive.
    if (v->is_int() && v->as_int() >= INT32_MIN) return v->as_int();
    return std::nullopt;
}

// Zero and negative sizes count as absent, which lets the caller's fallback take over.
std::optional<std::uint64_t> positive(const codec::Value& meta, std::string_view key) {
    auto n = number_of(meta, key);
    if (n && *n > 0) return static_cast<std::uint64_t>(*n);
    return std::nullopt;
}

}  // namespace

std::optional<DateTime> creation_time(const db::Metadata& m) { return db::metadata_time(m, "creation"); }
std::optional<DateTime> modification_time(const db::Metadata& m) { return db::metadata_time(m, "modification"); }
std::vector<std::uint32_t> split_comma_ids(const db::Metadata& m) { return db::metadata_color_palette(m); }
std::optional<std::string> thumb_hash(const db::Metadata& m) { return db::metadata_text(m, "thumb_hash"); }

std::vector<std::int64_t> tag_ids_of(const std::optional<std::string>& tags) {
    std::vector<std::int64_t> out;
    if (!tags) return out;
    // Only the outer ends are trimmed. The view points into `*tags`, so no piece is copied.
    std::string_view rest = utf8::trim(*tags);
    for (;;) {
        auto bar = rest.find('|');
        // For the last piece `bar` is npos and `substr` takes the whole rest. "1||x|+2|-3" gives
        // 1, 2 and -3: the empty piece and "x" fail to parse and are dropped. Repeated ids are
        // kept.
        auto id = codec::json_id::parse_i64(rest.substr(0, bar));
        if (id.ok()) out.push_back(*id);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

// The first matching rule wins, so the order of the checks sets which state is shown when several
// flags are present.
EntrySyncStatus sync_status_of(db::EntryKind kind, db::EntryFlags flags, db::SyncMode mode) {
    using S = EntrySyncStatus;
    using M = db::SyncMode;
    // For a folder only the mode counts; blob flags are ignored.
    if (kind == db::EntryKind::Folder) {
        if (mode == M::OnlyOnline) return S::OnlyOnline;
        if (mode == M::OnlyLocal) return S::OnlyLocal;
        return S::Finished;
    }
    // Comes before the mode checks, so a failed local blob outranks a failed remote one.
    if (flags.contains(EntryFlags::LOCAL_BLOB_FAIL)) return S::FetchFailed;
    if (mode == M::OnlyOnline) {
        if (flags.contains(EntryFlags::REMOTE_BLOB_FAIL)) return S::UploadFailed;
        if (flags.contains(EntryFlags::REMOTE_BLOB)) return S::OnlyOnline;
        return S::Uploading;
    }
    // From here on a local blob is required: a file with only the remote one is still being
    // fetched.
    if (!flags.contains(EntryFlags::LOCAL_BLOB)) return S::Fetching;
    // Stands before the remote checks, so a local-only file never shows an upload state.
    if (mode == M::OnlyLocal) return S::OnlyLocal;
    // Failure is tested before success; with both remote flags set the result is `UploadFailed`.
    if (flags.contains(EntryFlags::REMOTE_BLOB_FAIL)) return S::UploadFailed;
    if (flags.contains(EntryFlags::REMOTE_BLOB)) return S::Finished;
    return S::Uploading;
}

UiEntry UiEntry::from_entry(db::Entry e) {
    const codec::Value meta = parse_metadata(e.metadata);
    const bool folder = e.kind == db::EntryKind::Folder;
    UiEntry u;
    u.id = e.id;
    u.parent_id = e.parent_id;
    u.name_pinyin = std::move(e.name_pinyin);
    u.description = std::move(e.description);
    u.link = std::move(e.link);
    u.tag_ids = tag_ids_of(e.tags);
    u.rating = e.rating;
    u.size = e.size;
    u.content_hash = std::move(e.content_hash);
    u.created_at = e.created_at;
    u.updated_at = e.updated_at;
    u.creation = e.creation_time();
    u.modification = e.modification_time();
    u.source_path = std::move(e.source_path);
    u.mtime = e.mtime;
    u.is_folder = folder;
    // A folder skips the size lookup and keeps the 480 defaults and an empty `file_type`, even if
    // its metadata holds sizes.
    if (folder) {
        u.media_type = media::MediaType::Folder;
    } else {
        u.file_type = media::format_label(e.content_type, e.name).value_or("unknown");
        u.media_type = media::mime_kind(e.content_type);
        const bool local_thumb = e.status.contains(EntryFlags::LOCAL_THUMB);
        const auto iw = positive(meta, "image_width"), ih = positive(meta, "image_height");
        const auto tw = positive(meta, "thumb_width"), th = positive(meta, "thumb_height");
        // Each axis falls back by itself: own size, then the thumbnail's, then 480.
        u.image_width = iw.value_or(tw.value_or(DEFAULT_UI_SIZE));
        u.image_height = ih.value_or(th.value_or(DEFAULT_UI_SIZE));
        // The thumbnail's recorded size counts only when the thumbnail is present locally. With
        // image width 4000 and thumb width 480, the result is 480 with the flag and 4000 without
        // it.
        u.thumb_width = local_thumb && tw ? *tw : iw.value_or(DEFAULT_UI_SIZE);
        u.thumb_height = local_thumb && th ? *th : ih.value_or(DEFAULT_UI_SIZE);
    }
    u.colors = e.color_palette();
    const auto* alpha = member(meta, "has_alpha");
    // Only a JSON `true` counts; the string "true" gives false.
    u.has_alpha = alpha && alpha->is_bool() && alpha->as_bool();
    u.only_online = e.is_hidden == db::SyncMode::OnlyOnline;
    u.only_local = e.is_hidden == db::SyncMode::OnlyLocal;
    u.has_thumb = e.status.contains(EntryFlags::LOCAL_THUMB);
    if (const auto* h = text_of(meta, "thumb_hash")) u.thumb_hash = *h;
    u.sync_status = sync_status_of(e.kind, e.status, e.is_hidden);
    u.is_deleted = e.is_deleted;
    // `name` and `content_type` are moved last because the label and media type above are derived
    // from them.
    u.name = std::move(e.name);
    u.content_type = std::move(e.content_type);
    return u;
}

}  // namespace vellora::core::records
