/*
 * An open-addressing hash table with linear probing: a bucket holds a hash, an id and an arena
 * address, while key and value lie together in the arena as a 2-byte length, the key bytes and the
 * value bytes. Writes grow the table first if needed, then probe; lookups follow the same probe
 * order, so both must start from the same bucket. occupied_ lists bucket indices in insertion
 * order and must be rewritten whenever buckets move.
 */
#include "lumidex/stacker/arena_hashmap.h"

#include <cstring>
#include <new>

#include "lumidex/common/hash.h"

namespace lumidex::stacker {

ArenaHashMap::ArenaHashMap(uint32_t value_size) : value_size_(value_size), scratch_(value_size) {}

ArenaHashMap ArenaHashMap::with_capacity(size_t n, uint32_t value_size) {
    if (n == 0) common::panic("assertion failed: n > 0");
    // Rounds down to a power of two, because probing wraps with & (size - 1).
    size_t size = 1;
    while (size * 2 <= n) size *= 2;
    ArenaHashMap m(value_size);
    m.table_ = zeroed_table(size);
    m.occupied_.reserve(size / 2);
    return m;
}

ArenaHashMap::Table ArenaHashMap::zeroed_table(size_t n) {
    Table t;
    t.buckets = zeroed_array<Bucket>(n);
    t.n = n;
    return t;
}

bool ArenaHashMap::key_matches(const Bucket& b, uint32_t hash, Bytes key) const {
    if (b.hash != hash) return false;
    uint16_t stored;
    std::memcpy(&stored, arena_.slice(Addr{b.addr()}, 2), 2);
    if (stored != key.size()) return false;
    // The empty key may come with a null data pointer, so memcmp is skipped for it.
    return key.empty() || std::memcmp(arena_.slice(Addr{b.addr()}.offset(2), stored), key.data(), stored) == 0;
}

void ArenaHashMap::resize() {
    size_t size = table_.size() * 2;
    if (size < 8192) size = 8192;
    Table fresh = zeroed_table(size);
    const size_t mask = size - 1;
    // Walks the filled buckets only. No keys are compared, since they are already distinct, and
    // the records stay put in the arena.
    for (uint32_t& idx : occupied_) {
        const Bucket& b = table_[idx];
        size_t probe = (static_cast<size_t>(b.hash) + 1) & mask;
        while (!fresh[probe].empty()) probe = (probe + 1) & mask;
        fresh[probe] = b;
        idx = static_cast<uint32_t>(probe);
    }
    table_ = std::move(fresh);
}

IoResult<uint64_t> ArenaHashMap::mutate_or_create_raw(Bytes key, RawUpdater fn, void* ctx) {
    if (key.size() > kMaxKeyLen)
        return vellora::err(common::invalid_input("key longer than 65535 bytes: " + std::to_string(key.size())));
    // Past this check the table has more than three buckets per stored key, so the loop below is
    // sure to meet an empty one. A table of size 0 passes too (0 <= 0) and gets its first buckets
    // before mask is computed.
    if (table_.size() <= 3 * occupied_.size()) resize();
    const uint32_t hash = common::murmurhash2(key);
    const size_t mask = table_.size() - 1;
    size_t probe = static_cast<size_t>(hash);
    for (;;) {
        probe = (probe + 1) & mask;
        Bucket& b = table_[probe];
        if (b.empty()) {
            // Runs before the allocation, and the bucket is filled last, so a failed allocation
            // leaves no half-made entry. scratch_ keeps bytes of earlier calls, so the updater
            // must write all value_size_ bytes.
            fn(ctx, nullptr, scratch_.data());
            const uint32_t klen = static_cast<uint32_t>(key.size());
            VL_TRY_ASSIGN(Addr a, arena_.allocate_space(2 + klen + value_size_));
            uint8_t* rec = arena_.slice_mut(a, 2 + klen + value_size_);
            uint16_t l16 = static_cast<uint16_t>(klen);
            std::memcpy(rec, &l16, 2);
            if (klen) std::memcpy(rec + 2, key.data(), klen);
            if (value_size_) std::memcpy(rec + 2 + klen, scratch_.data(), value_size_);
            uint64_t id = occupied_.size();
            occupied_.push_back(static_cast<uint32_t>(probe));
            // A record takes at least 2 bytes, so it cannot start on a page's last byte and the +
            // 1 cannot wrap to 0, the empty mark.
            b = Bucket{id, a.raw + 1, hash};
            return id;
        }
        if (key_matches(b, hash, key)) {
            Addr v = Addr{b.addr()}.offset(static_cast<uint32_t>(2 + key.size()));
            // The updater reads a copy, so the stored value changes only after it returns.
            old_.resize(value_size_);
            if (value_size_) std::memcpy(old_.data(), arena_.slice(v, value_size_), value_size_);
            fn(ctx, old_.data(), scratch_.data());
            if (value_size_) std::memcpy(arena_.slice_mut(v, value_size_), scratch_.data(), value_size_);
            return b.unordered_id;
        }
    }
}

bool ArenaHashMap::get(Bytes key, uint8_t* out) const {
    if (table_.empty() || key.size() > kMaxKeyLen) return false;
    const uint32_t hash = common::murmurhash2(key);
    const size_t mask = table_.size() - 1;
    size_t probe = static_cast<size_t>(hash);
    for (;;) {
        probe = (probe + 1) & mask;
        const Bucket& b = table_[probe];
        if (b.empty()) return false;
        if (key_matches(b, hash, key)) {
            Addr v = Addr{b.addr()}.offset(static_cast<uint32_t>(2 + key.size()));
            if (value_size_) std::memcpy(out, arena_.slice(v, value_size_), value_size_);
            return true;
        }
    }
}

ArenaHashMap::Entry ArenaHashMap::entry(size_t k) const {
    // Throws std::out_of_range when k >= len().
    const Bucket& b = table_[occupied_.at(k)];
    const uint8_t* rec = arena_.slice(Addr{b.addr()}, 2);
    uint16_t klen;
    std::memcpy(&klen, rec, 2);
    const uint8_t* keyp = arena_.slice(Addr{b.addr()}.offset(2), klen);
    return Entry{Bytes(keyp, klen), Addr{b.addr()}.offset(2u + klen), b.unordered_id};
}

std::vector<ArenaHashMap::Entry> ArenaHashMap::iter() const {
    std::vector<Entry> out;
    out.reserve(occupied_.size());
    for (size_t k = 0; k < occupied_.size(); ++k) out.push_back(entry(k));
    return out;
}

}  // namespace lumidex::stacker
