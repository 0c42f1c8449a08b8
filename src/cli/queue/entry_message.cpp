#include "queue/entry_message.h"

#include "message/held_message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelmail {

bool copy_file_bytes(int from, std::uint64_t offset, std::uint64_t size, int to)
{
    loff_t at = static_cast<loff_t>(offset);
    std::uint64_t left = size;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(from, &at, to, nullptr,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            errno = 0;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
            return false;
        break; // this kernel or file system copies no such files: read and write them below
    }
    bool written = true;
    const bool read = read_held(HeldMessage{from, static_cast<std::uint64_t>(at), left, false},
                                [&written, to](const char* data, std::size_t n) {
                                    written = write_fully(to, data, n);
                                    return written;
                                });
    return read && written; // errno says why: 0 when `from` ended early
}

} // namespace qelmail
