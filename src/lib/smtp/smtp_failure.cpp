// The one classification of SMTP failures: what each cause means for the mail.
#include "smtp/smtp_failure.h"

#include <netdb.h>
#include <sys/socket.h>

namespace qelmail {

namespace {

// libcurl says only that a name did not resolve. Asking the resolver once more tells a name that
// does not exist (permanent) from a resolver that could not answer now (EAI_AGAIN: temporary).
bool resolver_failed_for_now(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    return rc == EAI_AGAIN;
}

} // namespace

FailureKind kind_of(const SmtpFailure& f, const std::string& host)
{
    switch (f.cause) {
    case FailureCause::None: return FailureKind::None;
    case FailureCause::SourceFailed:
    case FailureCause::LineTooLong: return FailureKind::Local;
    case FailureCause::LoginRefused: return FailureKind::LoginRefused;
    case FailureCause::NotSmtp: return FailureKind::Protocol;
    case FailureCause::Unreachable:
    case FailureCause::NoGreeting:
    case FailureCause::Timeout:
    case FailureCause::ConnectionLost:
    case FailureCause::ProtocolError: return FailureKind::Temporary;
    case FailureCause::NoSuchHost:
        return resolver_failed_for_now(host) ? FailureKind::Temporary : FailureKind::Permanent;
    case FailureCause::Refused:
        // "Authentication required", "... mechanism is too weak", "credentials invalid" (RFC 4954).
        if (f.smtpCode == 530 || f.smtpCode == 534 || f.smtpCode == 535)
            return FailureKind::LoginRefused;
        return f.smtpCode >= 400 && f.smtpCode < 500 ? FailureKind::Temporary : FailureKind::Permanent;
    case FailureCause::Setup:
    case FailureCause::Tls:
    case FailureCause::Certificate:
    case FailureCause::PinMismatch:
    case FailureCause::CertificateRefused:
    case FailureCause::NoStartTls:
    case FailureCause::PlainTextReply:
    case FailureCause::NoMechanism:
    case FailureCause::NoAuthOffered:
    case FailureCause::SmtpUtf8Missing:
    case FailureCause::TooLarge:
    case FailureCause::ReplyTooLarge:
    case FailureCause::Other: break;
    }
    return FailureKind::Permanent;
}

} // namespace qelmail
