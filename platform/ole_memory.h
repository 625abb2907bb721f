// The OLE memory calls a data object makes: GlobalAlloc (GMEM_FIXED, zeroed),
// OleDuplicateData of a global block, ReleaseStgMedium, and
// SHCreateStdEnumFmtEtc (an enumerator is modelled as the list it hands out).
// A block owned by value is the global handle, so on Linux these are heap
// copies. HeapOleMemory is the Linux model; it counts its calls and can be
// told to fail the n-th allocation, for tests of what a failed GlobalAlloc does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/clipboard.h"
#include "platform/os_error.h"

namespace vellora::platform {

class OleMemory {
  public:
    virtual ~OleMemory() = default;
    // GlobalAlloc(GMEM_FIXED, size); none when the memory cannot be had.
    virtual std::optional<GlobalBlock> global_alloc(std::size_t size) = 0;
    // OleDuplicateData(block, format, 0): a new block with the same bytes.
    virtual std::optional<GlobalBlock> duplicate_data(const GlobalBlock& block,
                                                      uint16_t cf_format) = 0;
    // ReleaseStgMedium: frees what the medium holds, its release object included.
    virtual void release_stg_medium(StgMedium& medium) = 0;
    // SHCreateStdEnumFmtEtc over the formats, in order.
    virtual Result<std::vector<FormatEtc>, HResult> create_std_enum_fmt_etc(
        std::span<const FormatEtc> formats) = 0;
};

class HeapOleMemory : public OleMemory {
  public:
    std::optional<GlobalBlock> global_alloc(std::size_t size) override;
    std::optional<GlobalBlock> duplicate_data(const GlobalBlock& block,
                                              uint16_t cf_format) override;
    void release_stg_medium(StgMedium& medium) override;
    Result<std::vector<FormatEtc>, HResult> create_std_enum_fmt_etc(
        std::span<const FormatEtc> formats) override;

    // The n-th call of global_alloc (from 1) answers none.
    void fail_allocation(std::size_t nth);
    void fail_enumerator(HResult code);

    struct Counts {
        std::size_t allocations = 0;
        std::size_t duplicates = 0;
        std::size_t releases = 0;
        std::size_t enumerators = 0;
    };
    Counts counts() const;

  private:
    mutable std::mutex mu_;
    Counts counts_;
    std::optional<std::size_t> failing_allocation_;
    std::optional<HResult> enumerator_error_;
};

}  // namespace vellora::platform
