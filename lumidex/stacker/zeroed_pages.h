// Zeroed memory straight from the kernel, for the tables and arena pages of a
// segment under construction. calloc gives fresh zero pages only while glibc
// maps the block itself; once a block that large has been freed it serves the
// next from the heap and clears it byte by byte. Mapped here, nothing is
// cleared up front and only the pages written to are ever faulted in, so a
// table sized for a large segment costs a small commit almost nothing.
#pragma once

#include <cstddef>
#include <memory>

namespace lumidex::stacker {

struct UnmapPages {
    std::size_t bytes = 0;
    void operator()(void* p) const noexcept;
};

// `bytes` > 0 zeroed bytes, page-aligned; throws std::bad_alloc when the
// system has no memory to map.
void* map_zeroed_pages(std::size_t bytes);

template <class T>
using ZeroedArray = std::unique_ptr<T[], UnmapPages>;

template <class T>
ZeroedArray<T> zeroed_array(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return ZeroedArray<T>(static_cast<T*>(map_zeroed_pages(bytes)), UnmapPages{bytes});
}

}  // namespace lumidex::stacker
