// SASL for SMTP AUTH (RFC 4954), the client's side: which mechanism to use, chosen from the server's
// offer (or the one the caller asks for), and what the client says in it: PLAIN (RFC 4616), LOGIN,
// XOAUTH2 and OAUTHBEARER (RFC 7628) with an OAuth 2.0 bearer token (RFC 6750). The exchange itself
// is the session's (smtp_session.h), which never shows these responses in its trace.
#ifndef QELMAIL_SMTP_AUTH_H
#define QELMAIL_SMTP_AUTH_H

#include "smtp/smtp_connection.h"

#include <string>
#include <vector>

namespace qelmail {

// The mechanisms of an AUTH offer ("PLAIN LOGIN XOAUTH2"), upper-cased, in the server's order.
std::vector<std::string> offered_mechanisms(const std::string& offer);

// True for the mechanisms that carry an OAuth 2.0 token rather than a password.
bool is_token_mechanism(const std::string& mechanism);

// The mechanism a login uses: account.authMechanism when the server offers it; otherwise, with a
// token, OAUTHBEARER, then XOAUTH2; with a password, PLAIN, then LOGIN (whichever is offered first
// in that order). "" when none of them is offered, or the one asked for is not, or it does not fit
// the secret given.
std::string choose_mechanism(const std::string& offer, const SmtpAccount& account);

// The client's responses of `mechanism`, Base64-encoded, one for each 334 challenge in order
// (no initial response: each follows a challenge). Secrets: the caller wipes them after use.
std::vector<std::string> sasl_responses(const std::string& mechanism, const SmtpAccount& account);

// The answer to a challenge beyond those: the server's error report of OAUTHBEARER (RFC 7628
// section 3.2.3) and XOAUTH2 is acknowledged, any other exchange cancelled ("*", RFC 4954 section 4).
std::string sasl_last_word(const std::string& mechanism);

} // namespace qelmail

#endif
