#include "text/secret_memory.h"

#include <string.h>
#include <sys/prctl.h>

namespace qelmail {

void wipe_bytes(void* data, std::size_t size)
{
    if (data && size)
        ::explicit_bzero(data, size);
}

void wipe_secret(std::string& secret)
{
    // resize within the capacity never reallocates, so the bytes past the length are reached
    // through the string's own buffer.
    secret.resize(secret.capacity());
    wipe_bytes(&secret[0], secret.size());
    secret.clear();
}

bool forbid_core_dumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

} // namespace qelmail
