// Delivery status notification requests (RFC 3461): which outcomes the sender wants to hear of
// (NOTIFY on each RCPT), how much of the message a notification returns (RET on MAIL) and the
// sender's own name for the transaction (ENVID on MAIL, sent as xtext). The session adds them only
// when the server announces DSN.
#ifndef QELMAIL_DSN_H
#define QELMAIL_DSN_H

#include <string>

namespace qelmail {

// The requests in the form they go on the wire; an empty member is not sent.
struct DsnRequest {
    std::string notify; // NEVER, or SUCCESS, FAILURE and DELAY joined by commas (upper case)
    std::string ret;    // FULL or HDRS
    std::string envid;  // already xtext

    bool empty() const { return notify.empty() && ret.empty() && envid.empty(); }
};

// NEVER alone, or a comma list of SUCCESS, FAILURE and DELAY, in any case (RFC 3461 section 4.1).
bool is_dsn_notify(const std::string& value);
// FULL or HDRS, in any case (section 4.3).
bool is_dsn_return(const std::string& value);
// Printable ASCII without space, at most kMaxEnvelopeId characters once xtext-encoded (section 4.4).
bool is_envelope_id(const std::string& value);
constexpr std::size_t kMaxEnvelopeId = 100;

// RFC 3461 section 4: '+', '=' and every byte outside 33..126 become "+XX" (upper-case hex).
std::string xtext(const std::string& text);

// "" when the three values (each empty when not asked for) are fine; else one line naming the one
// that is not, its text quoted.
std::string dsn_error(const std::string& notify, const std::string& ret, const std::string& envid);
// The wire form of values that dsn_error accepts.
DsnRequest dsn_request(const std::string& notify, const std::string& ret, const std::string& envid);

} // namespace qelmail

#endif
