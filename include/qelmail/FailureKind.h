// What kind of failure a send ended with, for deciding what to do next; what caused it, for words
// or advice of the caller's own; and where in the dialogue it happened.
#ifndef QELMAIL_FAILURE_KIND_H
#define QELMAIL_FAILURE_KIND_H

#include <string>

namespace qelmail {

enum class FailureKind {
    None,        // no failure
    Local,       // refused before any connection: a field, a file, a missing setting
    Temporary,   // worth trying again later: a 4xx reply, a timeout, a dropped connection, a
                 // connection refused or a host unreachable, a resolver that could not answer now
    Permanent,   // will fail again: a host name that does not exist, TLS failure, a 5xx refusal
    LoginRefused, // the server refused the credentials
    Protocol     // the server does not speak SMTP: a line that is no SMTP reply
};

// What went wrong on the way to the server (None for a failure before any connection).
enum class FailureCause {
    None,
    Setup,            // libcurl could not be set up, or could not make a handle
    Unreachable,      // no connection: nothing listens, no route, the connect timed out
    NoSuchHost,       // the host name did not resolve (Temporary when the resolver failed for now)
    Tls,              // the TLS handshake failed
    Certificate,      // the server's certificate was not accepted
    NoStartTls,       // STARTTLS is required and the server does not offer it
    PlainTextReply,   // implicit TLS, and the server answered in plain text
    NoGreeting,       // the server said nothing at all within the timeout
    Timeout,          // the server did not answer (or took no more of the message) in time
    ConnectionLost,   // the server closed the connection
    Refused,          // a 4xx or 5xx reply
    LoginRefused,     // the server refused the credentials (an OAuth2 token among them)
    NoMechanism,      // no SASL mechanism that both sides know (or not the one asked for)
    NoAuthOffered,    // a login was given, and the server offers no AUTH
    SmtpUtf8Missing,  // an address needs SMTPUTF8 (RFC 6531), which the server does not announce
    TooLarge,         // the message is larger than the server's SIZE (RFC 1870)
    ReplyTooLarge,    // a reply longer than SMTP allows
    ProtocolError,    // a reply out of turn, bytes nobody asked for, a reply of mixed codes
    NotSmtp,          // a greeting or reply that is no SMTP reply: the server speaks something else
    PinMismatch,      // the server's public key is not the pinned one
    CertificateRefused, // the server asked for a client certificate and refused the session
    SourceFailed,     // the message could not be read whole while it was sent
    Other,            // anything else libcurl reports
    LineTooLong       // a line of the message is longer than SMTP allows (998 octets before its
                      // CR LF, RFC 5321 section 4.5.3.1.6): nothing of it was sent
};

// Where in the dialogue a send failed (None for a failure before any connection).
enum class FailureStage {
    None,
    Connect,  // connecting, the greeting, EHLO
    Tls,      // implicit TLS or STARTTLS: the handshake, the certificates, the pin
    Login,    // AUTH (RFC 4954)
    Envelope, // RSET, MAIL, RCPT, DATA
    Data,     // the message itself, once DATA was answered with 354
    EndOfData // the answer to the end of the message
};

// What the server answered one envelope recipient (CQelSmtpMail::RecipientResult).
struct RecipientResult {
    std::string address;    // as the envelope carried it (the addr-spec alone)
    long code = 0;          // the RCPT reply's code; 0: never answered (the transaction ended before)
    std::string enhanced;   // the reply's RFC 3463 status code ("5.1.1"); empty when absent
    std::string text;       // the reply's text after the codes, its lines joined by a space; escaped
    bool accepted = false;  // a 2xx reply: the mail went (or would have gone) to this recipient
    bool temporary = false; // refused for now (a 4xx reply): worth trying again later
};

} // namespace qelmail

#endif
