/*
 * Plays the OLE memory calls with heap values and counts them under one mutex, which also guards
 * the failures a test sets up. The lock is dropped before a block is allocated, copied or freed.
 */
#include "platform/ole_memory.h"

#include <new>

namespace vellora::platform {

std::optional<GlobalBlock> HeapOleMemory::global_alloc(std::size_t size) {
    {
        std::lock_guard lock(mu_);
        ++counts_.allocations;
        // The count includes calls made before fail_allocation: set to 3 after two calls, it fails
        // the next one, and the fourth succeeds again.
        if (failing_allocation_ && *failing_allocation_ == counts_.allocations) return std::nullopt;
    }
    try {
        return GlobalBlock(size, 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<GlobalBlock> HeapOleMemory::duplicate_data(const GlobalBlock& block, uint16_t) {
    {
        std::lock_guard lock(mu_);
        ++counts_.duplicates;
    }
    try {
        return GlobalBlock(block);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void HeapOleMemory::release_stg_medium(StgMedium& medium) {
    {
        std::lock_guard lock(mu_);
        ++counts_.releases;
    }
    // The temporary takes the old bytes and frees them at the end of this statement.
    GlobalBlock().swap(medium.block);
    medium.has_release_object = false;
}

Result<std::vector<FormatEtc>, HResult> HeapOleMemory::create_std_enum_fmt_etc(
    std::span<const FormatEtc> formats) {
    std::lock_guard lock(mu_);
    ++counts_.enumerators;
    if (enumerator_error_) return err(*enumerator_error_);
    return std::vector<FormatEtc>(formats.begin(), formats.end());
}

void HeapOleMemory::fail_allocation(std::size_t nth) {
    std::lock_guard lock(mu_);
    failing_allocation_ = nth;
}

void HeapOleMemory::fail_enumerator(HResult code) {
    // Stays set, so every later enumerator call fails with it.
    std::lock_guard lock(mu_);
    enumerator_error_ = code;
}

HeapOleMemory::Counts HeapOleMemory::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

}  // namespace vellora::platform
