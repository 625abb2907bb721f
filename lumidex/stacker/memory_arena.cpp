/*
 * Hands out space by advancing a fill mark in the newest page, and builds byte lists from blocks
 * of that space. An allocation lies within one page, so a list can treat each block as contiguous
 * memory. A list keeps its first 16 bytes inline, then chains blocks that end in a 4-byte address
 * of the next one. The reader finds block sizes by repeating the writer's size rule, so the two
 * must change together.
 */
#include "lumidex/stacker/memory_arena.h"

#include <cstring>
#include <new>

#include "lumidex/common/binary.h"

namespace lumidex::stacker {

using common::panic;

// Opens the first page at once, so pages_.back() is valid in every allocation.
MemoryArena::MemoryArena(uint32_t max_pages) : max_pages_(max_pages < 1 ? 1 : max_pages) { add_page(); }

void MemoryArena::add_page() {
    Page p;
    p.data = zeroed_array<uint8_t>(kPageSize);
    pages_.push_back(std::move(p));
}

IoResult<Addr> MemoryArena::allocate_space(uint32_t len) {
    Page& last = pages_.back();
    uint32_t id = static_cast<uint32_t>(pages_.size() - 1);
    // Summed in 64 bits so that a huge len cannot wrap and seem to fit.
    if (static_cast<uint64_t>(last.used) + len <= kPageSize) {
        Addr a = Addr::make(id, last.used);
        last.used += len;
        return a;
    }
    if (len > kPageSize) panic("assertion failed: len <= PAGE_SIZE");
    if (pages_.size() >= max_pages_)
        return vellora::err(common::IoError{common::IoErrorKind::Other, 0,
                                            "memory arena is full: " + std::to_string(max_pages_) + " pages"});
    // Growing pages_ may move its elements, so last must not be used after this call. The unused
    // rest of the previous page stays unused.
    add_page();
    pages_.back().used = len;
    return Addr::make(id + 1, 0);
}

const uint8_t* MemoryArena::at(Addr addr, uint32_t len) const {
    uint32_t id = addr.page_id(), off = addr.page_local_addr();
    if (id >= pages_.size()) panic("index out of bounds: arena page " + std::to_string(id));
    // The bound is the page size, not the page's fill mark.
    if (static_cast<uint64_t>(off) + len > kPageSize) panic("range end index out of range for arena page");
    return pages_[id].data.get() + off;
}

const uint8_t* MemoryArena::slice(Addr addr, uint32_t len) const { return at(addr, len); }

uint8_t* MemoryArena::slice_mut(Addr addr, uint32_t len) { return const_cast<uint8_t*>(at(addr, len)); }

const uint8_t* MemoryArena::slice_from(Addr addr, uint32_t* len) const {
    *len = kPageSize - addr.page_local_addr();
    return at(addr, *len);
}

namespace {

constexpr uint32_t kMaxBlock = 32768;

uint32_t next_pow2(uint32_t n) {
    uint32_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

// Appends piece by piece, filling the current block before opening another. If an allocation
// fails, the pieces already copied stay in the list and len counts them.
IoResult<void> ExpUnrolledLinkedList::extend_from_slice(MemoryArena& arena, const uint8_t* data, size_t n) {
    while (n > 0) {
        uint32_t room;
        uint8_t* dst;
        if (len < 16) {
            room = 16 - len;
            dst = inline_bytes + len;
        } else {
            // The first block has no predecessor to hold its address, so head records it instead.
            if (len == 16) {
                VL_TRY_ASSIGN(Addr a, arena.allocate_space(16 + 4));
                head = tail = a;
                room = 16;
            } else if (len <= kMaxBlock) {
                // Up to 32,768 bytes each new block holds as many bytes as the list already has.
                // At len 40 the block covers bytes 32 to 63, so room is 64 - 40 = 24; at len 64
                // room is 0 and a block of 64 + 4 bytes opens.
                room = next_pow2(len) - len;
                if (room == 0) {
                    VL_TRY_ASSIGN(Addr a, arena.allocate_space(len + 4));
                    // In a full block tail has reached the 4 bytes reserved after the data, so the
                    // link goes there.
                    std::memcpy(arena.slice_mut(tail, 4), &a.raw, 4);
                    tail = a;
                    room = len;
                }
            } else {
                room = kMaxBlock - len % kMaxBlock;
                if (len % kMaxBlock == 0) {
                    VL_TRY_ASSIGN(Addr a, arena.allocate_space(kMaxBlock + 4));
                    std::memcpy(arena.slice_mut(tail, 4), &a.raw, 4);
                    tail = a;
                    room = kMaxBlock;
                }
            }
            dst = nullptr;
        }
        uint32_t k = static_cast<uint32_t>(n < room ? n : room);
        if (k > UINT32_MAX - len) panic("byte list longer than 4 GiB");
        if (dst == nullptr) {
            dst = arena.slice_mut(tail, k);
            tail = tail.offset(k);
        }
        std::memcpy(dst, data, k);
        len += k;
        data += k;
        n -= k;
    }
    return {};
}

IoResult<void> ExpUnrolledLinkedList::write_u32_vint(MemoryArena& arena, uint32_t value) {
    auto [buf, n] = common::vint::serialize_u32(value);
    return extend_from_slice(arena, buf.data(), n);
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
    if (len <= 16) {
        out.insert(out.end(), inline_bytes, inline_bytes + len);
        return;
    }
    out.insert(out.end(), inline_bytes, inline_bytes + 16);
    Addr block = head;
    uint32_t p = 16;
    for (;;) {
        uint32_t c = p <= kMaxBlock ? p : kMaxBlock;
        // Must be >=: when the last block is exactly full, no next block has been opened and its
        // link is not yet written. With len 32, p + c is 16 + 16, and the read ends here.
        if (p + c >= len) {
            const uint8_t* b = arena.slice(block, len - p);
            out.insert(out.end(), b, b + (len - p));
            return;
        }
        const uint8_t* b = arena.slice(block, c + 4);
        out.insert(out.end(), b, b + c);
        std::memcpy(&block.raw, b + c, 4);
        p += c;
    }
}

}  // namespace lumidex::stacker
