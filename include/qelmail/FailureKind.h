// What kind of failure a send ended with, for deciding what to do next.
#ifndef QELMAIL_FAILURE_KIND_H
#define QELMAIL_FAILURE_KIND_H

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

} // namespace qelmail

#endif
