#include "text/random_bytes.h"

#include <sys/random.h>

#include <cstdio>

namespace qelmail {

bool random_bytes(unsigned char* out, std::size_t size)
{
    std::size_t have = 0;
    for (int tries = 0; have < size && tries < 8; ++tries) {
        const ssize_t got = getrandom(out + have, size - have, 0);
        if (got > 0)
            have += static_cast<std::size_t>(got);
    }
    if (have < size) {
        // getrandom is missing (a very old kernel): the same source through the device.
        if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
            have += std::fread(out + have, 1, size - have, f);
            std::fclose(f);
        }
    }
    return have == size;
}

} // namespace qelmail
