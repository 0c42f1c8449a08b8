// Transparent huge page advice for large buffers, given only where it cannot stall a fault.
#include "message/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qelmail {

bool huge_page_advice_can_stall(const char* line)
{
    const char* open = std::strchr(line, '[');
    const char* close = open ? std::strchr(open, ']') : nullptr;
    if (!close)
        return true; // unknown: assume the worst
    const std::size_t n = static_cast<std::size_t>(close - open - 1);
    const auto is = [&](const char* word) { return std::strlen(word) == n && std::strncmp(open + 1, word, n) == 0; };
    return !(is("defer") || is("never"));
}

namespace {

bool advice_is_safe()
{
    char line[128] = {};
    std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/defrag", "re");
    if (!f)
        return false;
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    return read && !huge_page_advice_can_stall(line);
}

} // namespace

void advise_huge_pages(char* begin, std::size_t size)
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (size < 4 * kHuge)
        return;
    static const bool safe = advice_is_safe();
    if (!safe)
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
