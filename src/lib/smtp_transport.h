// SMTP submission through libcurl's easy interface: the transport half of CQelSmtpMail, kept apart
// from composition. One call makes one connection and one transaction.
#ifndef QELMAIL_SMTP_TRANSPORT_H
#define QELMAIL_SMTP_TRANSPORT_H

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

enum class TlsChoice { Implicit, StartTls, None };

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
    const std::string* message = nullptr; // nullptr: connect, log in and quit (a settings check)
    bool trace = false;
    bool progress = false;
    long timeout = 60;
};

struct SmtpOutcome {
    bool ok = false;
    bool handle = true; // false when libcurl could not create a handle
    int curlCode = 0;
    long smtpCode = 0; // the last reply code the server sent, 0 when none
};

// Runs the SMTP dialogue. On failure writes the "res=" line to standard output and the failure
// lines to standard error.
SmtpOutcome smtp_submit(const SmtpJob& job);

// The message bytes still to upload, handed out by the read callback.
struct UploadSource {
    const std::string* message;
    std::size_t offset;
};

} // namespace qelmail

#endif
