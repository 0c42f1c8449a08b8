// Keeping passwords and tokens out of places they could be read from later: freed memory and core
// files.
#ifndef QELMAIL_SECRET_MEMORY_H
#define QELMAIL_SECRET_MEMORY_H

#include <cstddef>
#include <string>

namespace qelmail {

// Overwrites `size` bytes with zeros in a way the compiler may not drop as a dead store.
void wipe_bytes(void* data, std::size_t size);

// Overwrites the whole buffer of `secret` (its capacity, not only its length, so that a shortened
// secret leaves nothing behind), then empties it.
void wipe_secret(std::string& secret);

// Marks the process as not dumpable (prctl PR_SET_DUMPABLE 0): no core file, and no ptrace or
// /proc/PID/mem access by other processes of the same user. For programs, not the library: it
// changes the whole process. False when the kernel refused.
bool forbid_core_dumps();

// Wipes a secret when it goes out of scope, however the scope is left.
class SecretWiper {
public:
    explicit SecretWiper(std::string& secret) : m_secret(secret) {}
    ~SecretWiper() { wipe_secret(m_secret); }
    SecretWiper(const SecretWiper&) = delete;
    SecretWiper& operator=(const SecretWiper&) = delete;

private:
    std::string& m_secret;
};

} // namespace qelmail

#endif
