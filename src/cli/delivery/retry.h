// The retry policy of a send: how long to wait before each attempt that --retry allows.
#ifndef QELMAIL_RETRY_H
#define QELMAIL_RETRY_H

#include <chrono>
#include <cstdint>

namespace qelmail {

// The wait before retry number `retry` (1 for the first) of --retry: 1 s, 2 s, 4 s ..., at most
// 60 s, shortened by a random part of up to a quarter (from `random`) so that senders that failed
// together do not all come back at the same moment.
std::chrono::milliseconds retry_delay(int retry, std::uint32_t random);
// The same with a random part from the kernel.
std::chrono::milliseconds retry_delay(int retry);

} // namespace qelmail

#endif
