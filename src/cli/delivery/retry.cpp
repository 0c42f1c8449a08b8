// The retry policy of a send: see retry.h.
#include "delivery/retry.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

namespace qelmail {

bool worth_retrying(const CQelSmtpMail& mail) { return mail.GetFailure().temporary; }

bool stays_queued(const CQelSmtpMail& mail)
{
    const CQelSmtpMail::Failure& f = mail.GetFailure();
    // Before the server said anything of this mail: libcurl not set up, the connection or its TLS
    // refused (a certificate, a CA file that could not be read when descriptors ran out). A matter
    // of this machine or of the server, as an unreachable one is: the mail waits.
    const bool beforeTheMail = f.cause == FailureCause::Setup || f.stage == FailureStage::Connect ||
                               f.stage == FailureStage::Tls;
    return worth_retrying(mail) || f.kind == FailureKind::LoginRefused || beforeTheMail;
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
