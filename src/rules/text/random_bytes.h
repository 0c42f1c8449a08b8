// Random bytes from the kernel (getrandom, else /dev/urandom), for boundaries and identifiers.
#ifndef QELMAIL_RANDOM_BYTES_H
#define QELMAIL_RANDOM_BYTES_H

#include <cstddef>

namespace qelmail {

// Fills `size` bytes; false when the kernel gives none (the bytes are then not to be used).
bool random_bytes(unsigned char* out, std::size_t size);

} // namespace qelmail

#endif
