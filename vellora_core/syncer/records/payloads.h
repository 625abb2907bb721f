// The cloud records other than the entry: folder attributes, tag groups,
// media metadata, logged events and the list replies that carry them. They
// are only read; each reader follows the cloud's lenient rules (unknown keys
// skipped, ids from strings or numbers, the array form positional).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"
#include "vellora_core/media/metadata.h"

namespace vellora::core::syncer::remote {

struct RemoteFolder {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::int64_t ranking = 0;
    std::optional<std::string> layout;
    std::optional<db::SortBy> sort_by;
    std::optional<db::SortOrder> sort_order;
    friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};
VL_CODEC_DECLARE_RECORD(RemoteFolder);

struct RemoteTagGroup {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::string name;
    std::optional<std::string> color;
    std::int64_t ranking = 0;
    friend bool operator==(const RemoteTagGroup&, const RemoteTagGroup&) = default;
};
VL_CODEC_DECLARE_RECORD(RemoteTagGroup);

struct RemoteMediaMetadata {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    media::MediaMetadata metadata;
};
VL_CODEC_DECLARE_RECORD(RemoteMediaMetadata);

// One change logged in the cloud; `data` is the Operation's JSON text.
struct RemoteEvent {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::string data;
    db::DateTime created_at{};
    friend bool operator==(const RemoteEvent&, const RemoteEvent&) = default;
};
VL_CODEC_DECLARE_RECORD(RemoteEvent);

struct RemoteEventsResponse {
    std::optional<std::int64_t> cursor;
    std::vector<RemoteEvent> events;
};
VL_CODEC_DECLARE_RECORD(RemoteEventsResponse);

// The readers, from JSON text (a key written twice is refused there) and for
// the tests of the record tables.
Result<RemoteFolder, codec::Error> remote_folder_from_json(std::string_view text);
Result<RemoteTagGroup, codec::Error> remote_tag_group_from_json(std::string_view text);
Result<RemoteMediaMetadata, codec::Error> remote_media_metadata_from_json(std::string_view text);
Result<RemoteEvent, codec::Error> remote_event_from_json(std::string_view text);
Result<RemoteEventsResponse, codec::Error> remote_events_response_from_json(std::string_view text);

// The single-member list replies, read from a parsed value: an object with
// the key, or a one-element array.
Result<std::vector<RemoteFolder>, codec::Error> read_folders_response(const codec::Value& v);
Result<std::vector<RemoteTagGroup>, codec::Error> read_tag_groups_response(const codec::Value& v);
Result<std::vector<RemoteMediaMetadata>, codec::Error> read_media_metadata_response(const codec::Value& v);

}  // namespace vellora::core::syncer::remote
