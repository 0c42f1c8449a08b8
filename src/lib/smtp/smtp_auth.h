// SASL for SMTP AUTH (RFC 4954), the client's side: which mechanism to use, chosen from the server's
// offer (or the one the caller asks for), and what the client says in it: PLAIN (RFC 4616), LOGIN,
// XOAUTH2 and OAUTHBEARER (RFC 7628) with an OAuth 2.0 bearer token (RFC 6750) made here, the
// others through the SASL library (sasl_library.h). The exchange itself is the session's
// (smtp_session.h), which never shows these responses in its trace.
#ifndef QELMAIL_SMTP_AUTH_H
#define QELMAIL_SMTP_AUTH_H

#include "smtp/sasl_library.h"
#include "smtp/smtp_connection.h"

#include <string>
#include <vector>

namespace qelmail {

// The mechanisms of an AUTH offer ("PLAIN LOGIN XOAUTH2"), upper-cased, in the server's order.
std::vector<std::string> offered_mechanisms(const std::string& offer);

// True for the mechanisms that carry an OAuth 2.0 token rather than a password.
bool is_token_mechanism(const std::string& mechanism);

// True for the mechanisms that log in with no secret of ours: EXTERNAL (the TLS client
// certificate) and GSSAPI (the Kerberos ticket in the user's credential cache).
bool is_secretless_mechanism(const std::string& mechanism);

// The mechanism a login uses: account.authMechanism when the server offers it (and, for a -PLUS
// one, `canBind`: the connection has a channel binding); otherwise, with a token, OAUTHBEARER, then
// XOAUTH2; with a password, the first of SCRAM-SHA-256-PLUS and SCRAM-SHA-1-PLUS (`canBind` only),
// SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN, CRAM-MD5 and NTLM that is offered. EXTERNAL and GSSAPI,
// which need more than a password, only when asked for. "" when none fits.
std::string choose_mechanism(const std::string& offer, const SmtpAccount& account, bool canBind = false);

// One login's side of the exchange: what the client answers each challenge (334) with.
class SaslConversation {
public:
    // Ready for `mechanism` on `account`, with `binding` for a -PLUS one. False, with `error`, when
    // the mechanism cannot be run here.
    bool Start(const std::string& mechanism, const SmtpAccount& account, const ChannelBinding& binding,
               std::string& error);
    // The answer (Base64) to a challenge (the text after "334 "). False when the exchange is to be
    // cancelled ("*"), the challenge being none the mechanism can answer.
    bool Answer(const std::string& challenge, std::string& word);
    // True when a success reply can be trusted: the mechanism has finished its side, so a
    // mechanism that authenticates the server (SCRAM) has checked it.
    bool Finished() const;
    // Why our side could not answer with the credentials it has; "" when it could (smtp/sasl_library.h).
    const std::string& OwnFailure() const { return m_client.OwnFailure(); }
    ~SaslConversation();

private:
    std::string m_mechanism;
    std::vector<std::string> m_responses;
    std::size_t m_round = 0;
    bool m_library = false;
    SaslLibraryClient m_client;
};

// The client's responses of `mechanism`, Base64-encoded, one for each 334 challenge in order
// (no initial response: each follows a challenge). Secrets: the caller wipes them after use.
std::vector<std::string> sasl_responses(const std::string& mechanism, const SmtpAccount& account);

// The answer to a challenge beyond those: the server's error report of OAUTHBEARER (RFC 7628
// section 3.2.3) and XOAUTH2 is acknowledged, any other exchange cancelled ("*", RFC 4954 section 4).
std::string sasl_last_word(const std::string& mechanism);

} // namespace qelmail

#endif
