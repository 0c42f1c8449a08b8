// The retry policy of a send: see retry.h.
#include "delivery/retry.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

namespace qelmail {

bool worth_retrying(const CQelSmtpMail& mail) { return mail.GetFailure().temporary; }

bool stays_queued(const CQelSmtpMail& mail)
{
    return worth_retrying(mail) || mail.GetFailureKind() == FailureKind::LoginRefused;
}

std::chrono::milliseconds retry_delay(int retry, std::uint32_t random)
{
    const int doublings = std::min(std::max(retry, 1) - 1, 6);
    const std::int64_t full = std::min<std::int64_t>(std::int64_t{1000} << doublings, 60000);
    // Up to a quarter off, never more: the wait stays within [3/4, 1] of the nominal one.
    const std::int64_t off = static_cast<std::int64_t>((static_cast<std::uint64_t>(full / 4) * random) >> 32);
    return std::chrono::milliseconds(full - off);
}

std::chrono::milliseconds retry_delay(int retry)
{
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    return retry_delay(retry, random);
}

} // namespace qelmail
