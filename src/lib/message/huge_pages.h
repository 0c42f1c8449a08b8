// A hint for large buffers that are about to be written from start to end.
#ifndef QELMAIL_HUGE_PAGES_H
#define QELMAIL_HUGE_PAGES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qelmail {

// Asks the kernel to back the 2 MiB-aligned middle of [begin, begin + size) with transparent huge
// pages where it offers them on request: one page fault in place of 512 while the buffer is first
// written. Only a hint; nothing depends on it.
inline void advise_huge_pages(char* begin, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (size < 4 * kHuge)
        return;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(kHuge - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)size;
#endif
}

} // namespace qelmail

#endif
