// Pure readings of an entry: its metadata values and how far its processing got.
#include <charconv>

#include "libs/codec/codec.h"
#include "vellora_core/db/model.h"
#include "vellora_core/media/media_type.h"
#include "vellora_core/util/time.h"

namespace vellora::core::db {

namespace {

using media::MediaType;

// The metadata object, or null when the text is empty or no JSON object.
codec::Value parse_object(const Metadata& m) {
    if (m.is_empty()) return {};
    auto v = codec::parse(m.json);
    if (!v.ok() || !v->is_object()) return {};
    return std::move(v).value();
}

// The pointer leads into `meta`, so it is good only while that value lives; callers copy the text
// out before their parsed object goes. A key that is absent or holds something other than a string
// gives null.
const std::string* text_of(const codec::Value& meta, std::string_view key) {
    const auto* v = meta.is_object() ? meta.find(key) : nullptr;
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// Like a path's extension: none without a dot or for a leading-dot name.
std::optional<std::string> lower_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // For "a." the text after the dot is empty, so the result is an empty string rather than none.
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The entry's kind wins over its content type: a folder whose type says image/png still reads as
// Folder.
MediaType kind_of(const Entry& e) { return e.kind == EntryKind::Folder ? MediaType::Folder : media::mime_kind(e.content_type); }

// Both bits count: a palette marked done and failed is not done. So a failed palette keeps an
// image or video unprocessed, unlike a failed blob or thumbnail, which counts as finished.
bool palette_done(const Entry& e) {
    return e.status.contains(EntryFlags::COLOR_PALETTE) && !e.status.contains(EntryFlags::COLOR_PALETTE_FAIL);
}

bool is_video(const Entry& e) { return kind_of(e) == MediaType::Video; }

}  // namespace

std::optional<std::string> metadata_text(const Metadata& m, std::string_view key) {
    const auto meta = parse_object(m);
    const auto* s = text_of(meta, key);
    if (!s) return std::nullopt;
    return *s;
}

std::optional<std::int32_t> metadata_i32(const Metadata& m, std::string_view key) {
    const auto meta = parse_object(m);
    const auto* v = meta.is_object() ? meta.find(key) : nullptr;
    if (!v) return std::nullopt;
    // The range is checked before the cast: 2147483647 passes, 2147483648 does not. Fractions and
    // numbers written as strings match neither test and give none.
    if (v->is_uint() && v->as_uint() <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(v->as_uint());
    if (v->is_int() && v->as_int() >= INT32_MIN) return static_cast<std::int32_t>(v->as_int());
    return std::nullopt;
}

std::optional<DateTime> metadata_time(const Metadata& m, std::string_view key) {
    return metadata_value_time(parse_object(m), key);
}

// Takes an object already parsed, so a caller that wants several keys can parse the text once. A
// text that does not parse as a time gives none, the same as a missing key.
std::optional<DateTime> metadata_value_time(const codec::Value& meta, std::string_view key) {
    const auto* s = text_of(meta, key);
    if (!s) return std::nullopt;
    auto t = util::time::parse_datetime(*s);
    if (!t.ok()) return std::nullopt;
    return *t;
}

// Bad pieces are dropped one by one and the rest keep their order: "1,x,,4294967296,3" gives 1 and
// 3, as 4294967296 overflows 32 bits.
std::vector<std::uint32_t> metadata_color_palette(const Metadata& m) {
    std::vector<std::uint32_t> out;
    auto s = metadata_text(m, "color_palette");
    if (!s) return out;
    std::string_view rest = *s;
    for (;;) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        // A leading "+" is allowed; blanks and any other sign are not.
        std::string_view digits = piece;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint32_t c = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), c);
        // The number must fill the whole piece: from_chars stops at the first character it can't
        // use, so without the end check "12ab" would count as 12.
        if (!digits.empty() && digits.front() != '-' && ec == std::errc() && p == digits.data() + digits.size()) {
            out.push_back(c);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// These three parse the metadata text anew on each call; nothing is kept between them.
std::optional<DateTime> Entry::creation_time() const { return metadata_time(metadata, "creation"); }
std::optional<DateTime> Entry::modification_time() const { return metadata_time(metadata, "modification"); }
std::vector<std::uint32_t> Entry::color_palette() const { return metadata_color_palette(metadata); }

bool Entry::has_image_content() const {
    if (kind == EntryKind::Folder) return false;
    MediaType k = media::mime_kind(content_type);
    // A PDF type counts as an image only under an "ai" extension in any case: "a.AI" does, while
    // "a.pdf", "ai" and ".ai" do not.
    if (k == MediaType::Pdf) return lower_extension(name) == "ai";
    return media::is_image_like(k);
}

bool Entry::is_raster_like() const { return media::is_raster_like(kind_of(*this)); }

// Passes through the blob upload, the local thumbnail, its upload and then the palette; the first
// step neither done nor failed, where failing is allowed, gives false. LOCAL_BLOB is not looked
// at.
bool Entry::is_remote_processed() const {
    if (is_hidden == SyncMode::OnlyLocal) return false;
    if (!status.contains(EntryFlags::REMOTE_BLOB) && !status.contains(EntryFlags::REMOTE_BLOB_FAIL)) return false;
    const bool thumb = status.contains(EntryFlags::LOCAL_THUMB);
    if (!thumb && !status.contains(EntryFlags::LOCAL_THUMB_FAIL)) return false;
    // A thumbnail that exists must be uploaded too, except for these two content types.
    if (content_type != "application/folder" && content_type != "application/octet-stream" && thumb &&
        !status.contains(EntryFlags::REMOTE_THUMB))
        return false;
    // Here the thumbnail has failed, so there is nothing to upload and no palette is asked for.
    if (!thumb) return true;
    if (has_image_content()) return palette_done(*this);
    return is_video(*this) ? palette_done(*this) : true;
}

// A failed step ends the local checks, since the later ones build on it. OnlyLocal stops there,
// OnlyOnline asks for the remote side alone, and Normal needs both.
bool Entry::is_processed() const {
    const bool blob_fail = status.contains(EntryFlags::LOCAL_BLOB_FAIL);
    const bool thumb_fail = status.contains(EntryFlags::LOCAL_THUMB_FAIL);
    switch (is_hidden) {
        case SyncMode::OnlyLocal:
            if (blob_fail) return true;
            if (!status.contains(EntryFlags::LOCAL_BLOB)) return false;
            if (thumb_fail) return true;
            if (!status.contains(EntryFlags::LOCAL_THUMB)) return false;
            if (has_image_content() || is_video(*this)) return palette_done(*this);
            return true;
        case SyncMode::OnlyOnline: return is_remote_processed();
        case SyncMode::Normal:
            // A failed blob skips the local thumbnail and palette checks here, but
            // is_remote_processed() below still wants LOCAL_THUMB or LOCAL_THUMB_FAIL.
            if (!blob_fail) {
                if (!status.contains(EntryFlags::LOCAL_BLOB)) return false;
                if (!thumb_fail) {
                    if (!status.contains(EntryFlags::LOCAL_THUMB)) return false;
                    if ((has_image_content() || is_video(*this)) && !palette_done(*this)) return false;
                }
            }
            return is_remote_processed();
    }
    return is_remote_processed();
}

}  // namespace vellora::core::db
