/*
 * Maps private anonymous pages for a table and unmaps them through a deleter that carries the
 * length munmap needs.
 */
#include "lumidex/stacker/zeroed_pages.h"

#include <new>

#include <sys/mman.h>

namespace lumidex::stacker {

void* map_zeroed_pages(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void UnmapPages::operator()(void* p) const noexcept {
    if (p) ::munmap(p, bytes);
}

}  // namespace lumidex::stacker
