// Insert-only map from byte keys to fixed-size value records, both kept in the
// map's own arena; remembers first-insertion order and hands out dense ids.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/stacker/memory_arena.h"

namespace lumidex::stacker {

using common::Bytes;

constexpr size_t kMaxKeyLen = 65535;

class ArenaHashMap {
public:
    // No buckets; the first mutate_or_create grows the table to 8,192.
    explicit ArenaHashMap(uint32_t value_size);
    // The largest power of two <= n buckets; n = 0 panics.
    static ArenaHashMap with_capacity(size_t n, uint32_t value_size);

    // `updater(old, out)` gets the current record (nullptr for a new key) and
    // fills the new one (value_size bytes). A key longer than 65,535 bytes is
    // refused (invalid input); an arena out of pages fails too.
    template <class F>
    IoResult<uint64_t> mutate_or_create(Bytes key, F&& updater) {
        return mutate_or_create_raw(
            key, [](void* ctx, const uint8_t* old, uint8_t* out) { (*static_cast<std::decay_t<F>*>(ctx))(old, out); },
            const_cast<void*>(static_cast<const void*>(&updater)));
    }
    // Copies the key's record into out (value_size bytes); false when absent.
    bool get(Bytes key, uint8_t* out) const;

    struct Entry {
        Bytes key;
        Addr value_addr;
        uint64_t unordered_id;
    };
    // Keys in first-insertion order.
    size_t len() const { return occupied_.size(); }
    Entry entry(size_t k) const;
    std::vector<Entry> iter() const;

    size_t num_buckets() const { return table_.size(); }
    uint32_t value_size() const { return value_size_; }
    const MemoryArena& arena() const { return arena_; }
    // Table bytes counted at 16 per bucket plus the arena.
    uint64_t mem_usage() const { return table_.size() * 16 + arena_.mem_usage(); }

private:
    // All zero is an empty bucket, so a table is mapped zero pages, touched
    // only where a key lands, instead of a fill of every bucket when the
    // writer is made. addr_plus_one is the record's Addr + 1
    // (no record starts at the null Addr).
    struct Bucket {
        uint64_t unordered_id;
        uint32_t addr_plus_one;
        uint32_t hash;
        bool empty() const { return addr_plus_one == 0; }
        uint32_t addr() const { return addr_plus_one - 1; }
    };
    struct Table {
        ZeroedArray<Bucket> buckets;
        size_t n = 0;
        size_t size() const { return n; }
        bool empty() const { return n == 0; }
        Bucket& operator[](size_t i) { return buckets[i]; }
        const Bucket& operator[](size_t i) const { return buckets[i]; }
    };
    static Table zeroed_table(size_t n);
    using RawUpdater = void (*)(void*, const uint8_t*, uint8_t*);
    IoResult<uint64_t> mutate_or_create_raw(Bytes key, RawUpdater fn, void* ctx);
    void resize();
    bool key_matches(const Bucket& b, uint32_t hash, Bytes key) const;

    Table table_;
    std::vector<uint32_t> occupied_;
    MemoryArena arena_;
    uint32_t value_size_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> old_;
};

}  // namespace lumidex::stacker
