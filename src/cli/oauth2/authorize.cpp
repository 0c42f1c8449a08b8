#include "oauth2/authorize.h"

#include "delivery/exit_status.h"
#include "oauth2/loopback_redirect.h"
#include "oauth2/oauth2_config.h"
#include "oauth2/oauth2_login.h"
#include "oauth2/pkce.h"
#include "oauth2/https_post.h"
#include "qelmail/QelSmtpMail.h"
#include "text/secret_memory.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace qelmail {

namespace {

constexpr long kDefaultInterval = 5;    // RFC 8628 section 3.2
constexpr long kSlowDownStep = 5;       // RFC 8628 section 3.5
constexpr long kMaxDeviceWait = 1800;   // however long the provider says a code lives
constexpr long kBrowserWait = 600;      // for the person to sign in

Trouble fail(Trouble trouble, const std::string& line)
{
    std::fprintf(stderr, "qelmail: %s\n", line.c_str());
    return trouble;
}

// Lines for the person, on standard output at once, terminal or not.
void tell(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Standard output into a pipe or file is fully buffered, so without the flush the address and
    // code would stay unseen while the process waits for the person to use them.
    std::fflush(stdout);
}

Trouble finish(OAuth2Login& login, const TokenGrant& grant, const Endpoint& endpoint)
{
    if (grant.refreshToken.empty())
        return fail(Trouble::Unavailable, "the " + std::string(endpoint.what) + " " + endpoint.url +
                                          " sent no refresh token (is offline access in the scope?)");
    std::string error;
    if (!login.Store(grant, error))
        return fail(Trouble::CannotCreate, "cannot store the refresh token in " + login.RefreshTokenFile() + ": " + error);
    tell("Authorized: the refresh token is in " + login.RefreshTokenFile() + ".\n");
    return Trouble::None;
}

// Trades a token request for the grant; the exit status of a failure (printed), or 0.
Trouble take_grant(OAuth2Login& login, FormFields& fields, TokenGrant& grant)
{
    login.AddClient(fields);
    EndpointReply reply = post_form(login.TokenEndpoint(), fields);
    if (reply.kind != FailureKind::None)
        return fail(trouble_of(reply.kind), reply.reason);
    std::string reason;
    if (!read_token_grant(login.TokenEndpoint(), reply.reply, grant, reason))
        return fail(Trouble::Unavailable, reason);
    return Trouble::None;
}

Trouble device_flow(const Settings& s, OAuth2Login& login)
{
    Endpoint device{s.oauth2.deviceEndpoint, s.cacert, s.timeout, "device endpoint"};
    FormFields fields;
    login.AddClient(fields);
    if (!s.oauth2.scope.empty())
        fields.emplace_back("scope", s.oauth2.scope);
    EndpointReply start = post_form(device, fields);
    if (start.kind != FailureKind::None)
        return fail(trouble_of(start.kind), start.reason);
    std::string deviceCode = json_string(start.reply, "device_code");
    SecretWiper wiper(deviceCode);
    const std::string userCode = json_string(start.reply, "user_code");
    std::string uri = json_string(start.reply, "verification_uri");
    if (uri.empty())
        uri = json_string(start.reply, "verification_url"); // an older spelling some providers keep
    if (deviceCode.empty() || userCode.empty() || uri.empty())
        return fail(Trouble::Unavailable, "the device endpoint " + device.url +
                                          " sent no device code, user code or verification address");
    long interval = static_cast<long>(json_number(start.reply, "interval", kDefaultInterval, 60));
    interval = interval < 1 ? 1 : interval;
    const long lifetime = static_cast<long>(json_number(start.reply, "expires_in", kMaxDeviceWait, kMaxDeviceWait));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    tell("To authorize qelmail for account [" + account_argument(s) + "], open\n  " + uri +
         "\nand enter the code\n  " + userCode + "\n");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(Trouble::Temporary, "the code " + userCode + " was not approved in time; run qelmail --authorize"
                                       " --account " + account_argument(s) + " again");
        FormFields poll{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", deviceCode}};
        login.AddClient(poll);
        EndpointReply reply = post_form(login.TokenEndpoint(), poll);
        if (reply.error == "authorization_pending")
            continue;
        if (reply.error == "slow_down") {
            interval += kSlowDownStep; // for this and every later request
            continue;
        }
        if (reply.error == "expired_token")
            return fail(Trouble::Temporary, "the code " + userCode + " expired before it was approved; run qelmail"
                                       " --authorize --account " + account_argument(s) + " again");
        if (reply.error == "access_denied")
            return fail(Trouble::LoginRefused, "the authorization was declined (access_denied)");
        if (reply.kind != FailureKind::None)
            return fail(trouble_of(reply.kind), reply.reason);
        TokenGrant grant;
        std::string reason;
        if (!read_token_grant(login.TokenEndpoint(), reply.reply, grant, reason))
            return fail(Trouble::Unavailable, reason);
        return finish(login, grant, login.TokenEndpoint());
    }
}

Trouble browser_flow(const Settings& s, OAuth2Login& login)
{
    LoopbackRedirect redirect;
    std::string error;
    if (!redirect.Listen(error))
        return fail(Trouble::Unavailable, error);
    std::string verifier = random_urlsafe(32), state = random_urlsafe(24);
    SecretWiper wiper(verifier);
    if (verifier.empty() || state.empty())
        return fail(Trouble::Internal, "no random bytes for the authorization request");
    FormFields query{{"response_type", "code"},        {"client_id", s.oauth2.clientId},
                     {"redirect_uri", redirect.Uri()}, {"scope", s.oauth2.scope},
                     {"state", state},                 {"code_challenge", s256_challenge(verifier)},
                     {"code_challenge_method", "S256"}};
    if (s.oauth2.provider == "google") { // a refresh token only for offline access, asked each time
        query.emplace_back("access_type", "offline");
        query.emplace_back("prompt", "consent");
    }
    const std::string& base = s.oauth2.authorizeEndpoint;
    tell("To authorize qelmail for account [" + account_argument(s) + "], open this address in a browser:\n  " + base +
         (base.find('?') == std::string::npos ? "?" : "&") + form_encode(query) + "\n");
    std::string code, reason;
    SecretWiper codeWiper(code);
    if (!redirect.Wait(state, kBrowserWait, code, error, reason))
        return fail(error.empty() ? Trouble::Temporary : Trouble::LoginRefused, reason);
    FormFields fields{{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", redirect.Uri()},
                      {"code_verifier", verifier}};
    TokenGrant grant;
    if (const Trouble trouble = take_grant(login, fields, grant); trouble != Trouble::None)
        return trouble;
    return finish(login, grant, login.TokenEndpoint());
}

} // namespace

Trouble run_authorize(const Settings& s)
{
    forbid_core_dumps();
    OAuth2Login login;
    if (Problem p = login.Prepare(s); !p.ok())
        return fail(p.trouble, p.line);
    return s.oauth2.deviceEndpoint.empty() ? browser_flow(s, login) : device_flow(s, login);
}

} // namespace qelmail
