// A finished message held in a file: where it lies, how it is read a block at a time (by the
// library's FileSource and message scan, and by the program's queue), and the one loop that
// writes such bytes out.
#ifndef QELMAIL_HELD_MESSAGE_H
#define QELMAIL_HELD_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qelmail {

// Where a held message lies: `size` bytes of `fd` from `offset`; `eightBit` says whether its body
// has bytes above 127 (known to whoever wrote it, so the file need not be read for it).
struct HeldMessage {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool eightBit = false;
};

// The size of the one block the readers below read at a time.
constexpr std::size_t kHeldBlock = std::size_t(1) << 20;

// Reads up to `max` of the held bytes after the first `done` into `block` with pread (through
// EINTR): the count read, 0 when the file ends before them, -1 with errno set when the read fails.
long read_held_at(const HeldMessage& held, std::uint64_t done, char* block, std::size_t max);

// Gives the held bytes to `take` a block at a time, in order, until they end or `take` returns
// false (true either way). False with errno set when a read fails; errno 0 when the file ends
// before the held size.
bool read_held(const HeldMessage& held, const std::function<bool(const char* data, std::size_t size)>& take);

// Writes all of `size` bytes to `fd`, through EINTR and short writes; false with errno set.
bool write_fully(int fd, const char* data, std::size_t size);

} // namespace qelmail

#endif
