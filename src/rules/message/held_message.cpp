// Reading a held message a block at a time, and writing such bytes out.
#include "message/held_message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qelmail {

long read_held_at(const HeldMessage& held, std::uint64_t done, char* block, std::size_t max)
{
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, held.size - done));
    ssize_t n;
    do
        n = ::pread(held.fd, block, want, static_cast<off_t>(held.offset + done));
    while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool read_held(const HeldMessage& held, const std::function<bool(const char* data, std::size_t size)>& take)
{
    std::unique_ptr<char[]> block(new char[kHeldBlock]);
    for (std::uint64_t done = 0; done < held.size;) {
        errno = 0;
        const long n = read_held_at(held, done, block.get(), kHeldBlock);
        if (n <= 0)
            return false;
        done += static_cast<std::uint64_t>(n);
        if (!take(block.get(), static_cast<std::size_t>(n)))
            return true;
    }
    return true;
}

bool write_fully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qelmail
