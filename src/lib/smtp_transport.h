// SMTP submission through libcurl's easy interface: the transport half of the mail class, kept apart
// from composition. One call makes one connection and one transaction. It never prints: the trace
// and the progress go to the sinks of the job, and a failure comes back as a value.
#ifndef QELMAIL_SMTP_TRANSPORT_H
#define QELMAIL_SMTP_TRANSPORT_H

#include "qelmail/FailureKind.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

enum class TlsChoice { Implicit, StartTls, None };

// The port where TLS starts at once (RFC 8314); any other port begins in plain text.
extern const char* const kImplicitTlsPort;
// The TLS choice when none is given: implicit TLS on kImplicitTlsPort, required STARTTLS elsewhere.
TlsChoice automatic_tls(const std::string& port);

struct SmtpJob {
    std::string host;
    std::string port; // empty: the scheme's default
    TlsChoice tls = TlsChoice::StartTls;
    std::string caFile;
    std::string userName; // empty: no authentication
    std::string password;
    std::string oauth2Token;
    std::string sender;
    std::vector<std::string> recipients;
    // An envelope address with a UTF-8 local part, "" when there is none: the dialogue stops
    // after EHLO, before MAIL, unless the server announces SMTPUTF8 (RFC 6531).
    std::string smtpUtf8Address;
    const std::string* message = nullptr; // nullptr: connect, log in and quit (a settings check)
    // With some recipients refused and at least one accepted, deliver to the accepted ones. Off, the
    // first refusal ends the transaction before DATA.
    bool allowPartial = false;
    long timeout = 60;
    // One line of the protocol trace, credentials already redacted; empty: no trace.
    std::function<void(const std::string& line)> trace;
    // Bytes of the message taken so far; called about once a second; empty: not reported.
    std::function<void(long long sent, long long total)> progress;
    // Called once after the transfer when progress was reported.
    std::function<void()> progressDone;
};

struct SmtpOutcome {
    FailureKind kind = FailureKind::None;
    int curlCode = 0;
    long smtpCode = 0; // the last reply code the server sent, 0 when none
    std::string text;  // one line saying what went wrong, empty on success; server text escaped
    bool noHandle = false;
    // Each recipient the server refused (as the job names it) and its reply, in the order asked.
    // Without allowPartial the first refusal ends the transaction, so at most one is known.
    std::vector<std::pair<std::string, std::string>> refused;
    bool tooLarge = false; // the message is larger than the server's SIZE: nothing of it was sent
    bool ok() const { return kind == FailureKind::None; }
};

// Sets up libcurl's global state once per process (std::call_once), then runs one transaction.
// Only the standard library's own exceptions (memory running out) can come out of it; the libcurl
// callbacks it installs never let one out.
SmtpOutcome smtp_submit(const SmtpJob& job);

// The message bytes still to upload, and libcurl's read callback that hands them out.
struct UploadSource {
    const std::string* message;
    std::size_t offset;
    const long long* serverSize = nullptr; // the SIZE the server announced (0: none), if known
};
std::size_t upload_read(char* buffer, std::size_t size, std::size_t count, void* source) noexcept;

} // namespace qelmail

#endif
