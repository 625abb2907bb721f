// The insert-only memory of a segment under construction: 1 MiB zero-filled
// pages addressed by 32-bit `Addr`s (12-bit page id, 20-bit offset), and the
// growing byte list `ExpUnrolledLinkedList` whose blocks live in an arena.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumidex/common/io_error.h"
#include "lumidex/stacker/zeroed_pages.h"

namespace lumidex::stacker {

using common::IoResult;

struct Addr {
    uint32_t raw = 0xFFFFFFFF;

    static constexpr Addr null() { return Addr{0xFFFFFFFF}; }
    static constexpr Addr make(uint32_t page_id, uint32_t local) { return Addr{page_id << 20 | local}; }
    constexpr bool is_null() const { return raw == 0xFFFFFFFF; }
    constexpr uint32_t page_id() const { return raw >> 20; }
    constexpr uint32_t page_local_addr() const { return raw & 0xFFFFF; }
    constexpr Addr offset(uint32_t n) const { return Addr{raw + n}; }
    bool operator==(const Addr&) const = default;
};

constexpr uint32_t kPageSize = 1u << 20;
constexpr uint32_t kMaxPages = 1u << 12;

class MemoryArena {
public:
    // max_pages below 4,096 only to exercise the limit in tests.
    explicit MemoryArena(uint32_t max_pages = kMaxPages);

    uint64_t mem_usage() const { return static_cast<uint64_t>(pages_.size()) * kPageSize; }
    size_t num_pages() const { return pages_.size(); }

    // An arena past its last page refuses with an error (kind other) rather
    // than hand out an address that wraps. len > 1 MiB panics.
    IoResult<Addr> allocate_space(uint32_t len);

    // Out-of-page views are mistakes of the calling code (panic).
    const uint8_t* slice(Addr addr, uint32_t len) const;
    uint8_t* slice_mut(Addr addr, uint32_t len);
    // From addr to the end of its page; *len receives that length.
    const uint8_t* slice_from(Addr addr, uint32_t* len) const;

private:
    struct Page {
        // Mapped zero pages, touched only where written.
        ZeroedArray<uint8_t> data;
        uint32_t used = 0;
    };
    void add_page();
    const uint8_t* at(Addr addr, uint32_t len) const;

    std::vector<Page> pages_;
    uint32_t max_pages_;
};

// Head of a growing byte list, embedded by value in a caller's record.
struct ExpUnrolledLinkedList {
    uint32_t len = 0;
    Addr head = Addr{0};
    Addr tail = Addr::null();
    uint8_t inline_bytes[16] = {};

    IoResult<void> extend_from_slice(MemoryArena& arena, const uint8_t* data, size_t n);
    IoResult<void> write_u32_vint(MemoryArena& arena, uint32_t value);
    void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};

}  // namespace lumidex::stacker
