// One failure of an SMTP connection or mail transaction, made once where it happens (in the
// session): what caused it, what it means for the mail (its kind), at which stage of the dialogue,
// and the evidence (the command, the server's reply, libcurl's code and words). Everything later
// (the failure line, the class's status, the program's exit status) reads it and decides nothing.
#ifndef QELMAIL_SMTP_FAILURE_H
#define QELMAIL_SMTP_FAILURE_H

#include "qelmail/FailureKind.h"

#include <cstdint>
#include <string>

namespace qelmail {

enum class SmtpStage {
    None,
    Connect,  // libcurl's part: connect, TLS (implicit or STARTTLS), greeting, EHLO
    Auth,     // the SASL exchange (RFC 4954)
    Envelope, // RSET, MAIL, RCPT, DATA
    Data,     // the message itself, once DATA was answered with 354
    EndOfData // the answer to the end of the message
};

struct SmtpFailure {
    FailureCause cause = FailureCause::None;
    FailureKind kind = FailureKind::None;
    SmtpStage stage = SmtpStage::None;
    int curlCode = 0;      // libcurl's code; for the part spoken by the session the nearest one; 0
                           // when no transfer failed (the session itself stopped)
    long smtpCode = 0;     // the code of the reply that decided, 0 when none
    std::string command;   // the command it answered ("" for the greeting), credentials never kept
    std::string reply;     // that reply's last line, as sent (escape before showing)
    std::string detail;    // libcurl's error text, or what went wrong in the session's words
    std::string authOffer; // the server's AUTH mechanisms, for a login that could not be made
    std::uint64_t serverSize = 0; // the server's SIZE, for a message too large for it

    bool ok() const { return cause == FailureCause::None; }
};

// The one rule for what a failure means for the mail: try again later (a timeout, a 4xx reply, a
// lost or refused connection, a resolver that could not answer now, a broken dialogue), a matter of
// the login, a local one, or permanent (a 5xx reply, TLS, a name that does not exist ...). `host`
// is asked about once more for a name that did not resolve.
FailureKind kind_of(const SmtpFailure& failure, const std::string& host);

} // namespace qelmail

#endif
