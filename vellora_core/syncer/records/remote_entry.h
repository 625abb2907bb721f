// The cloud's copy of an entry and of a tag, as they cross between a library
// and the cloud service, with the conversions from and to the local records.
// The JSON form is the cloud's own (ids as decimal strings, times with
// milliseconds and "Z"), not the local wire form of vellora_core/records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/special_members.h"
#include "libs/codec/error.h"
#include "libs/codec/fwd.h"
#include "vellora_core/db/model.h"

namespace vellora::core::syncer::remote {

// 17 fields, in the order of the JSON keys and of the array form.
struct RemoteEntry {
    VL_SPECIAL_MEMBERS(RemoteEntry);

    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::int64_t parent_id = db::ROOT_ID;
    std::string name;
    db::EntryKind kind = db::EntryKind::Folder;
    std::optional<std::string> description;
    std::optional<std::string> link;
    std::optional<std::vector<std::int64_t>> tag_ids;
    std::optional<std::int32_t> rating;
    std::int64_t size = 0;
    std::string content_type;
    std::optional<std::string> content_hash;
    db::Metadata metadata;
    std::int64_t ranking = 0;
    db::DateTime created_at{};
    db::DateTime updated_at{};
    std::optional<std::string> source_path;

    // The 16 shared fields copied; tag_ids from the tags text (pieces that do
    // not read are left out; none when nothing is left).
    static RemoteEntry from_entry(db::Entry entry);
};
VL_CODEC_DECLARE_RECORD(RemoteEntry);

// A tag as the cloud keeps it.
struct RemoteTag {
    std::int64_t id = 0;
    std::int32_t revision = 1;
    std::string name;
    std::optional<std::int64_t> group_id;
    friend bool operator==(const RemoteTag&, const RemoteTag&) = default;

    static RemoteTag from_tag(const db::Tag& tag);
    // The local tag of this record, its pinyin and category made from the name.
    db::Tag to_tag() const;
};
VL_CODEC_DECLARE_RECORD(RemoteTag);

// A new local entry from the cloud copy: tags deduplicated, name_pinyin
// computed, status from the kind and the metadata, no inode or mtime.
db::Entry entry_from_remote(RemoteEntry remote);
// The status bits a cloud copy gives its local entry: REMOTE for a folder;
// REMOTE | REMOTE_BLOB for a file, with REMOTE_THUMB when "has_thumb" is true
// and COLOR_PALETTE when "color_palette" holds a string.
db::EntryFlags remote_status(const RemoteEntry& remote);
// True when the 17 shared fields are equal (tags compared in column form,
// metadata as JSON values).
bool same_as_remote(const db::Entry& entry, const RemoteEntry& remote);

// Compact JSON text, and the reader of the object or 17-element array form.
std::string to_json(const RemoteEntry& remote);
Result<RemoteEntry, codec::Error> remote_entry_from_json(std::string_view text);
std::string to_json(const RemoteTag& tag);
Result<RemoteTag, codec::Error> remote_tag_from_json(std::string_view text);

}  // namespace vellora::core::syncer::remote
