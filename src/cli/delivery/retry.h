// The retry policy of a send: which failures are worth another attempt (a retry, a queue entry, the
// spool that keeps the bytes for them) and how long to wait before each attempt --retry allows.
#ifndef QELMAIL_RETRY_H
#define QELMAIL_RETRY_H

#include "qelmail/QelSmtpMail.h"

#include <chrono>
#include <cstdint>

namespace qelmail {

// Whether the mail's last send failed in a way worth trying again later, with the very same bytes:
// the library's verdict that the failure is temporary (a 4xx reply, a timeout, a lost or refused
// connection). What the first send retries and queues, and what the spool is kept for.
bool worth_retrying(const CQelSmtpMail& mail);
// Whether a queued mail whose send failed stays queued: worth retrying, its login was refused, or
// the send failed before the server heard of the mail (connecting, TLS, libcurl's set-up): matters
// of the account, the server or this machine, which get mended, not of the mail.
bool stays_queued(const CQelSmtpMail& mail);

// The wait before retry number `retry` (1 for the first) of --retry: 1 s, 2 s, 4 s ..., at most
// 60 s, shortened by a random part of up to a quarter (from `random`) so that senders that failed
// together do not all come back at the same moment.
std::chrono::milliseconds retry_delay(int retry, std::uint32_t random);
// The same with a random part from the kernel.
std::chrono::milliseconds retry_delay(int retry);

} // namespace qelmail

#endif
