/*
 * Ties the sync records to their JSON keys and reads them from text or from parsed values. The
 * VL_CODEC_RECORD tables pair each member with its key and, where the default does not serve, with
 * the codec to use. The *_from_json functions start from text and rely on these tables through
 * codec::read_text. The *_response functions start from a parsed value and share read_list_member,
 * which takes the list out of its wrapper before the elements are read. Failures come back as a
 * codec::Error in the Result.
 */
#include "vellora_core/syncer/records/payloads.h"

#include "libs/codec/codec.h"
#include "vellora_core/syncer/records/wire_kinds.h"

namespace vellora::core::syncer::remote {

namespace {

// A SortBy or SortOrder named by its JSON text; another text fails with the
// column reader's message.
struct SortByText {
    using type = db::SortBy;
    // Keeps two failures apart: a value that is not a string is a type error, while a string
    // naming no known sort is quoted in the message. `out` is assigned on success alone, so a
    // failed read leaves it as it was.
    static codec::Status read(const codec::Value& v, db::SortBy& out) {
        if (!v.is_string()) return err(codec::invalid_type(v, "a string"));
        auto s = db::sort_by_from_json_text(v.as_string());
        if (!s) return err(codec::custom("Failed to parse SortBy: " + std::string(v.as_string())));
        out = *s;
        return {};
    }
    // Writes through db::to_text but reads through db::sort_by_from_json_text, so a new SortBy
    // value needs the same spelling in both to survive a round trip.
    static void write(codec::Writer& w, db::SortBy s) { w.string(db::to_text(s)); }
};
// Follows SortByText step for step, with its own name in the message so the two members' errors
// can be told apart.
struct SortOrderText {
    using type = db::SortOrder;
    static codec::Status read(const codec::Value& v, db::SortOrder& out) {
        if (!v.is_string()) return err(codec::invalid_type(v, "a string"));
        auto s = db::sort_order_from_json_text(v.as_string());
        if (!s) return err(codec::custom("Failed to parse SortOrder: " + std::string(v.as_string())));
        out = *s;
        return {};
    }
    static void write(codec::Writer& w, db::SortOrder s) { w.string(db::to_text(s)); }
};

// Takes the list out of a wrapper with a single member, given as an object or as a one-element
// array: {"folders":[...]} and [[...]] give the same list. `record` is used in error messages
// alone.
template <class T>
Result<std::vector<T>, codec::Error> read_list_member(const codec::Value& v, std::string_view key,
                                                      std::string_view record) {
    const std::string expected = "struct " + std::string(record);
    const codec::Value* m = nullptr;
    if (v.is_object()) {
        // Looks up the one key, so other members of the object pass unnoticed.
        m = v.find(key);
        if (!m) return err(codec::custom("missing field `" + std::string(key) + "`"));
    } else if (v.is_array()) {
        const auto& a = v.as_array();
        // The array form must have exactly one element. For folders, [] gives "invalid length 0,
        // expected struct RemoteFoldersResponse with 1 element", and two elements give "invalid
        // length 2, expected fewer elements in array".
        if (a.size() < 1)
            return err(codec::custom("invalid length 0, expected " + expected + " with 1 element"));
        if (a.size() > 1)
            return err(codec::custom("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array"));
        m = &a[0];
    } else {
        return err(codec::invalid_type(v, expected));
    }
    // `m` is set by now, since the branches that find no list have returned.
    return codec::read<std::vector<T>>(*m);
}

}  // namespace

// `ranking` goes through the same Id codec as `id`, while `revision` takes the default for its
// type.
VL_CODEC_RECORD(RemoteFolder, "struct RemoteFolder",
                field<&RemoteFolder::id, Id>("id"),
                field<&RemoteFolder::revision>("revision"),
                field<&RemoteFolder::ranking, Id>("ranking"),
                field<&RemoteFolder::layout>("layout", optional),
                field<&RemoteFolder::sort_by, Optional<SortByText>>("sort_by", optional),
                field<&RemoteFolder::sort_order, Optional<SortOrderText>>("sort_order", optional));

VL_CODEC_RECORD(RemoteTagGroup, "struct RemoteTagGroup",
                field<&RemoteTagGroup::id, Id>("id"),
                field<&RemoteTagGroup::revision>("revision"),
                field<&RemoteTagGroup::name>("name"),
                field<&RemoteTagGroup::color>("color", optional),
                field<&RemoteTagGroup::ranking, Id>("ranking"));

VL_CODEC_RECORD(RemoteMediaMetadata, "struct RemoteMediaMetadata",
                field<&RemoteMediaMetadata::id, Id>("id"),
                field<&RemoteMediaMetadata::revision>("revision"),
                field<&RemoteMediaMetadata::metadata>("metadata"));

VL_CODEC_RECORD(RemoteEvent, "struct RemoteEvent",
                field<&RemoteEvent::id, Id>("id"),
                field<&RemoteEvent::revision>("revision"),
                field<&RemoteEvent::data>("data"),
                field<&RemoteEvent::created_at, wire::Time>("created_at"));

VL_CODEC_RECORD(RemoteEventsResponse, "struct RemoteEventsResponse",
                field<&RemoteEventsResponse::cursor, OptId>("cursor"),
                field<&RemoteEventsResponse::events>("events"));

Result<RemoteFolder, codec::Error> remote_folder_from_json(std::string_view text) {
    return codec::read_text<RemoteFolder>(text);
}
Result<RemoteTagGroup, codec::Error> remote_tag_group_from_json(std::string_view text) {
    return codec::read_text<RemoteTagGroup>(text);
}
Result<RemoteMediaMetadata, codec::Error> remote_media_metadata_from_json(std::string_view text) {
    return codec::read_text<RemoteMediaMetadata>(text);
}
Result<RemoteEvent, codec::Error> remote_event_from_json(std::string_view text) {
    return codec::read_text<RemoteEvent>(text);
}
Result<RemoteEventsResponse, codec::Error> remote_events_response_from_json(std::string_view text) {
    return codec::read_text<RemoteEventsResponse>(text);
}

Result<std::vector<RemoteFolder>, codec::Error> read_folders_response(const codec::Value& v) {
    return read_list_member<RemoteFolder>(v, "folders", "RemoteFoldersResponse");
}
// The key is "groups", shorter than the record's name suggests.
Result<std::vector<RemoteTagGroup>, codec::Error> read_tag_groups_response(const codec::Value& v) {
    return read_list_member<RemoteTagGroup>(v, "groups", "RemoteTagGroupsResponse");
}
// "metadata" names the list here and also a member of each element:
// {"metadata":[{"id":...,"revision":...,"metadata":{...}}]}.
Result<std::vector<RemoteMediaMetadata>, codec::Error> read_media_metadata_response(const codec::Value& v) {
    return read_list_member<RemoteMediaMetadata>(v, "metadata", "RemoteMediaMetadataListResponse");
}

}  // namespace vellora::core::syncer::remote
