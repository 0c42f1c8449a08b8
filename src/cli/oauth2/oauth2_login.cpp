#include "oauth2/oauth2_login.h"

#include "delivery/exit_status.h"
#include "inputs/inputs.h"
#include "oauth2/oauth2_config.h"
#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

#include <sys/stat.h>

namespace qelmail {

namespace {

// A cached token is used only while it has at least this long left.
constexpr long long kMargin = 60;

// Wall-clock time, because expiry times are written to the cache file and compared by other
// processes.
long long now() { return static_cast<long long>(std::time(nullptr)); }

std::map<std::string, std::shared_ptr<OAuth2Login>>& logins()
{
    static std::map<std::string, std::shared_ptr<OAuth2Login>> byAccount;
    return byAccount;
}

// An account name as the user would type it: bare when the shell takes it so, else quoted.
std::string shell_word(const std::string& name)
{
    const bool plain = name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-+@") ==
                       std::string::npos;
    return plain ? name : quote_for_error(name);
}

} // namespace

OAuth2Login::~OAuth2Login()
{
    wipe_secret(m_clientSecret);
    wipe_secret(m_refreshToken);
}

Problem OAuth2Login::Prepare(const Settings& s)
{
    m_token = Endpoint{s.oauth2.tokenEndpoint, s.cacert, s.timeout, "token endpoint"};
    m_account = account_argument(s);
    m_clientId = s.oauth2.clientId;
    m_scope = s.oauth2.scope;
    m_refreshTokenFile = s.secret.value;
    m_refreshTokenRole = s.secret.namedBySystemFile ? FileRole::SharedSecret : FileRole::Secret;
    if (!s.oauth2.clientSecretFile.empty())
        if (Problem p = read_secret_file(s.oauth2.clientSecretFile, "OAuth2 client secret", m_clientSecret,
                                         s.oauth2.clientSecretShared ? FileRole::SharedSecret : FileRole::Secret);
            !p.ok())
            return p;
    std::string dir, error;
    if (!prepare_state_dir(dir, error))
        return {Trouble::CannotCreate, error};
    m_cachePath = cache_path(dir, s.account);
    m_fingerprint = m_token.url + " " + m_clientId + " " + m_scope + " " + m_refreshTokenFile;
    if (s.authorize)
        return {}; // the refresh token is yet to come
    Problem p = read_secret_file(m_refreshTokenFile, "OAuth2 refresh token", m_refreshToken, m_refreshTokenRole);
    struct stat st;
    if (!p.ok() && ::lstat(m_refreshTokenFile.c_str(), &st) != 0 && errno == ENOENT)
        p.line += "; make it with qelmail --authorize" + (s.account.empty() ? std::string() : " --account " + shell_word(s.account));
    return p;
}

void OAuth2Login::AddClient(FormFields& fields) const
{
    // RFC 6749 section 2.3.1: the client's credentials in the body, as both presets accept.
    fields.emplace_back("client_id", m_clientId);
    // A client without a secret sends its id alone.
    if (!m_clientSecret.empty())
        fields.emplace_back("client_secret", m_clientSecret);
}

bool OAuth2Login::UseCache(const std::string& refusedToken)
{
    if (!m_current.token.empty() && m_current.token != refusedToken && m_current.expiresAt >= now() + kMargin)
        return true;
    CachedToken entry;
    if (!read_cached_token(m_cachePath, m_fingerprint, entry) || entry.token == refusedToken ||
        entry.expiresAt < now() + kMargin)
        return false;
    std::swap(m_current.token, entry.token);
    m_current.expiresAt = entry.expiresAt;
    return true;
}

void OAuth2Login::Keep(const TokenGrant& grant)
{
    wipe_secret(m_current.token);
    m_current.token = grant.accessToken;
    // The lifetime becomes a point in time: with expiresIn 3600 the token serves for 3540 seconds,
    // until the margin is reached.
    m_current.expiresAt = now() + grant.expiresIn;
    std::string error;
    // An empty refresh token in the grant means that the old one stays in use, so its file is left
    // alone.
    if (!grant.refreshToken.empty() && grant.refreshToken != m_refreshToken) {
        // The provider rotated it (RFC 6749 section 6): the old one may no longer work.
        std::string line = grant.refreshToken + "\n";
        if (write_private_file(m_refreshTokenFile, line, error)) {
            wipe_secret(m_refreshToken);
            m_refreshToken = grant.refreshToken;
        } else {
            std::fprintf(stderr, "qelmail: cannot store the new OAuth2 refresh token in %s (%s); if the next refresh "
                                 "fails, run qelmail --authorize --account %s\n",
                         m_refreshTokenFile.c_str(), error.c_str(), m_account.c_str());
        }
        wipe_secret(line);
    }
    // A cache that cannot be written is worth a warning and no more, as m_current already holds
    // the token for this process.
    if (!write_cached_token(m_cachePath, m_fingerprint, m_current, error))
        std::fprintf(stderr, "qelmail: cannot cache the OAuth2 access token in %s: %s\n", m_cachePath.c_str(),
                     error.c_str());
}

bool OAuth2Login::Store(const TokenGrant& grant, std::string& error)
{
    std::string line = grant.refreshToken + "\n";
    // Unlike Keep, this reports a failed write to the caller: the account has no later use of the
    // authorization without this file.
    const bool stored = write_private_file(m_refreshTokenFile, line, error);
    wipe_secret(line);
    if (!stored)
        return false;
    wipe_secret(m_refreshToken);
    // Set before Keep is called, so that Keep finds the refresh token unchanged and does not write
    // the file a second time.
    m_refreshToken = grant.refreshToken;
    Keep(grant);
    return true;
}

FailureKind OAuth2Login::Refresh(std::string& reason)
{
    FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", m_refreshToken}};
    AddClient(fields);
    if (!m_scope.empty())
        fields.emplace_back("scope", m_scope);
    // post_form wipes the field values. They are copies, so m_refreshToken stays usable for a
    // later refresh.
    EndpointReply reply = post_form(m_token, fields);
    if (reply.kind != FailureKind::None) {
        reason = reply.reason;
        // This code gets its own text because the user can act on it: the line names the file and
        // the command to run.
        if (reply.error == "invalid_grant")
            reason = "the OAuth2 refresh token in " + m_refreshTokenFile + " was refused (" + reply.reason +
                     "): it has expired or was revoked; run qelmail --authorize --account " + m_account;
        return reply.kind;
    }
    TokenGrant grant;
    if (!read_token_grant(m_token, reply.reply, grant, reason))
        return FailureKind::Permanent;
    Keep(grant);
    return FailureKind::None;
}

FailureKind OAuth2Login::Token(bool refused, std::string& token, std::string& reason)
{
    std::string refusedToken;
    SecretWiper wiper(refusedToken);
    if (refused)
        refusedToken = token;
    if (!UseCache(refusedToken)) {
        RefreshLock lock(m_cachePath, m_token.timeout);
        // Another process may have refreshed meanwhile, and rotated the refresh token.
        if (!UseCache(refusedToken)) {
            std::string latest;
            SecretWiper latestWiper(latest);
            if (read_secret_file(m_refreshTokenFile, "OAuth2 refresh token", latest, m_refreshTokenRole).ok())
                std::swap(m_refreshToken, latest);
            const FailureKind kind = Refresh(reason);
            if (kind != FailureKind::None)
                return kind;
        }
    }
    token = m_current.token;
    return FailureKind::None;
}

Problem prepare_oauth2_login(const Settings& s, bool fetchToken)
{
    auto login = std::make_shared<OAuth2Login>();
    if (Problem p = login->Prepare(s); !p.ok())
        return p;
    logins()[s.account] = login;
    if (!fetchToken)
        return {};
    std::string token, reason;
    SecretWiper wiper(token);
    const FailureKind kind = login->Token(false, token, reason);
    if (kind == FailureKind::None)
        return {};
    return {trouble_of(kind), reason};
}

void install_oauth2_login(CQelSmtpMail& mail, const Settings& s)
{
    const auto it = logins().find(s.account);
    if (it == logins().end())
        return;
    std::shared_ptr<OAuth2Login> login = it->second;
    // The callback holds a shared pointer, so the login lives on with it even if a later prepare
    // replaces the map entry.
    mail.SetOAuth2TokenSource([login](CQelSmtpMail::OAuth2TokenRequest& request) {
        request.failure = login->Token(request.refused, request.token, request.reason);
    });
}

} // namespace qelmail
