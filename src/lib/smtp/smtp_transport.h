// SMTP submission: the transport half of the mail class, kept apart from composition. A job runs
// on a session (smtp_session.h), which keeps its connection open for the next job to the same
// account. It never prints: the trace and the progress go to the sinks of the job, and a failure
// comes back as a value with one line that says what went wrong.
#ifndef QELMAIL_SMTP_TRANSPORT_H
#define QELMAIL_SMTP_TRANSPORT_H

#include "qelmail/FailureKind.h"
#include "smtp/smtp_session.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

struct SmtpJob {
    SmtpAccount account;
    std::string sender;
    std::vector<std::string> recipients;
    // An envelope address with a UTF-8 local part, "" when there is none: the dialogue stops
    // after EHLO, before AUTH and MAIL, unless the server announces SMTPUTF8 (RFC 6531); when it
    // does, MAIL FROM carries the SMTPUTF8 parameter.
    std::string smtpUtf8Address;
    MessageSource* message = nullptr; // nullptr: connect, log in and quit (a settings check)
    // With some recipients refused and at least one accepted, deliver to the accepted ones. Off, the
    // first refusal ends the transaction before DATA.
    bool allowPartial = false;
    // A message the wire form would change may go as it stands, BODY=BINARYMIME over BDAT (RFC
    // 3030), where the server announces BINARYMIME and CHUNKING.
    bool allowBinary = false;
    // No other mail follows on the connection: QUIT goes with the end of data where the server
    // pipelines (SmtpEnvelope::lastOnConnection).
    bool lastOnConnection = false;
    // NOTIFY, RET and ENVID (RFC 3461), sent only to a server that announces DSN.
    DsnRequest dsn;
    // One line of the protocol trace, credentials already redacted; empty: no trace.
    std::function<void(const std::string& line)> trace;
    // Bytes of the message written so far; called for each chunk; empty: not reported.
    std::function<void(long long sent, long long total)> progress;
    // Called once after the transfer when progress was reported.
    std::function<void()> progressDone;
    // Called just before the end of data is written (SmtpSession::SetEndOfDataNotice).
    std::function<void()> endOfData;
    // For a check (no message): the ETRN node (RFC 1985) whose queue the server is asked to run,
    // after the login; empty: none.
    std::string etrn;
    // For a check (no message): called on the open connection before QUIT.
    std::function<void(SmtpSession& session)> inspect;
};

struct SmtpOutcome {
    SmtpFailure failure; // as the session made it; cause None after a delivery
    std::string text;    // one line saying what went wrong, empty on success; server text escaped;
                         // it names no option of any program (the caller adds its own advice)
    // Every recipient of the transaction (as the job names it) and its reply, in the order asked.
    // Without allowPartial the first refusal ends the transaction, so at most one refusal is known.
    std::vector<RecipientResult> recipients;
    bool ok() const { return failure.ok(); }
};

// Sends the message on the session's connection, connecting first unless one to the same account
// is open; a check always makes a fresh connection and closes it with QUIT. libcurl's global state
// is set up once per process (std::call_once) by the session. Only the standard library's own
// exceptions (memory running out) can come out of it (the session then drops the connection); the
// libcurl callbacks it installs never let one out. The session keeps the job's trace sink until
// the next job (its QUIT at the end is traced too), so the sink must not refer to anything that
// dies before the session.
SmtpOutcome smtp_submit(SmtpSession& session, const SmtpJob& job);

// An ETRN node as RFC 1985 has it: a domain (letters, digits, hyphens, dots), "@" and a domain, or
// "#" and a queue name (those and "_"); at most 255 octets. Nothing else reaches the command line.
bool etrn_node_ok(const std::string& node);

// The message bytes still to upload, and libcurl's read callback that hands them out.
struct UploadSource {
    const std::string* message;
    std::size_t offset;
    const long long* serverSize = nullptr; // the SIZE the server announced (0: none), if known
};
std::size_t upload_read(char* buffer, std::size_t size, std::size_t count, void* source) noexcept;

} // namespace qelmail

#endif
