// The bytes behind every hash of the tree. Each record's synced fields are fed
// to SHA-1 one after the other with no separators or length prefixes, exactly
// as the cloud computes them ("ab" + "c" hashes like "a" + "bc"); changing that
// would make every tree differ from the cloud's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vellora_core/db/model.h"
#include "vellora_core/hashtree/geometry.h"

namespace vellora::core::hashtree {

inline constexpr std::size_t kHashSize = 20;

// Incremental SHA-1.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void feed(const std::uint8_t* data, std::size_t len);
    void feed(std::string_view text) { feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }
    void feed(const Bytes& b) { feed(b.data(), b.size()); }
    // 8 bytes big-endian, two's complement.
    void feed_i64(std::int64_t v);
    Bytes finish();

private:
    void* ctx_;
};

Bytes sha1(const std::uint8_t* data, std::size_t len);
inline Bytes sha1(std::string_view s) { return sha1(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// The tag ids of a tags text: stripped of white space, split at "|", each
// piece that reads as an optionally signed decimal number, in text order.
std::vector<std::int64_t> hash_tag_ids(const std::optional<std::string>& tags);

// The metadata walk over a JSON text; text that does not parse feeds nothing.
void metadata_hash(Sha1& h, std::string_view json_text);

Bytes entry_leaf_hash(const db::Entry& e);
Bytes folder_leaf_hash(const db::Folder& f);
// Also the tag group's digest: name, colour when present, ranking.
Bytes tag_group_leaf_hash(const db::TagGroup& g);
Bytes tag_leaf_hash(const db::Tag& t);

// 20 zero bytes.
Bytes tombstone_hash();
// No non-zero byte (an empty hash included).
bool is_tombstone(const Bytes& hash);

}  // namespace vellora::core::hashtree
