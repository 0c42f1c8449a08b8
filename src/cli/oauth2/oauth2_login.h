// The OAuth2 login of an account that refreshes its own tokens: the cached access token while it
// has at least a minute left, else a refresh (RFC 6749 section 6) with the refresh token, whose
// replacement is stored at once; the mail object asks it for a token before each login and once
// more when the server refuses one.
#ifndef QELMAIL_OAUTH2_LOGIN_H
#define QELMAIL_OAUTH2_LOGIN_H

#include "delivery/trouble.h"
#include "files/file_trust.h"
#include "oauth2/token_endpoint.h"
#include "oauth2/token_store.h"
#include "settings/settings.h"

#include "qelmail/QelSmtpMail.h"

#include <memory>
#include <string>

namespace qelmail {

class OAuth2Login {
public:
    // Reads the refresh token and the client secret (files checked as password files are: a refresh
    // token file that the system-wide accounts file names may be shared with a group) and
    // makes the state directory. The problem: NoInput, BadData, CannotCreate or Usage.
    Problem Prepare(const Settings& s);
    // The token source of the mail object (CQelSmtpMail::OAuth2TokenSource): `token` holds the
    // refused token when `refused`, and gets the token to use.
    FailureKind Token(bool refused, std::string& token, std::string& reason);
    // Keeps what a token reply gave: the access token in the cache, a new refresh token in its file.
    void Keep(const TokenGrant& grant);
    // The first refresh token of an authorisation, stored in its file (false with `error` when it
    // cannot be), and its access token cached.
    bool Store(const TokenGrant& grant, std::string& error);
    // The endpoint and client fields every token request carries.
    const Endpoint& TokenEndpoint() const { return m_token; }
    void AddClient(FormFields& fields) const;
    const std::string& RefreshTokenFile() const { return m_refreshTokenFile; }
    ~OAuth2Login();

private:
    bool UseCache(const std::string& refusedToken);
    FailureKind Refresh(std::string& reason);

    Endpoint m_token;
    std::string m_account;
    std::string m_clientId;
    std::string m_clientSecret;
    std::string m_scope;
    std::string m_refreshTokenFile;
    FileRole m_refreshTokenRole = FileRole::Secret; // shared by a group when the system file names it
    std::string m_refreshToken;
    std::string m_cachePath;
    std::string m_fingerprint;
    CachedToken m_current;
};

// For sending: prepares the account's OAuth2 login (kept for the process, one per account
// section) and, with `fetchToken`, gets a token now (a queue flush refreshes before it sends).
Problem prepare_oauth2_login(const Settings& s, bool fetchToken);
// Makes the prepared login the token source of `mail`.
void install_oauth2_login(CQelSmtpMail& mail, const Settings& s);

} // namespace qelmail

#endif
