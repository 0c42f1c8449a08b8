// A hint for large buffers that are about to be written from start to end.
#ifndef QELMAIL_HUGE_PAGES_H
#define QELMAIL_HUGE_PAGES_H

#include <cstddef>

namespace qelmail {

// Asks the kernel to back the 2 MiB-aligned middle of [begin, begin + size) with transparent huge
// pages: one page fault in place of 512 while the buffer is first written. Only a hint; nothing
// depends on it. The advice is given only where the kernel's THP defrag setting
// (/sys/kernel/mm/transparent_hugepage/defrag, read once per process) is `defer` or `never`, so
// that a fault in the advised range never stalls in direct reclaim and compaction: under
// `madvise` (Debian's default), `defer+madvise` or `always` an advised fault that finds no free
// huge page compacts memory there and then, which on a loaded machine cost seconds of system
// time. Elsewhere nothing is advised and the buffer takes ordinary pages.
void advise_huge_pages(char* begin, std::size_t size);

// Whether the defrag setting `line` (the file's one line, the choice in brackets) lets advised
// faults stall; exposed for the tests.
bool huge_page_advice_can_stall(const char* line);

} // namespace qelmail

#endif
