#include "oauth2/oauth2_config.h"

#include "text/mail_text.h"

namespace qelmail {

namespace {

void apply_preset(OAuth2Settings& o)
{
    // A preset fills empty fields and leaves what the user set, so one endpoint can be overridden
    // while the rest comes from the provider. A provider name that matches neither branch fills
    // nothing.
    auto fill = [](std::string& field, const std::string& value) {
        if (field.empty())
            field = value;
    };
    if (o.provider == "microsoft") {
        // Microsoft identity platform v2.0; SMTP AUTH wants the Outlook resource's SMTP.Send.
        const std::string base =
            "https://login.microsoftonline.com/" + (o.tenant.empty() ? std::string("common") : o.tenant) + "/oauth2/v2.0/";
        fill(o.tokenEndpoint, base + "token");
        fill(o.deviceEndpoint, base + "devicecode");
        fill(o.authorizeEndpoint, base + "authorize");
        fill(o.scope, "offline_access https://outlook.office.com/SMTP.Send");
    } else if (o.provider == "google") {
        // Google's device flow does not allow the mail scope: the browser flow only.
        fill(o.tokenEndpoint, "https://oauth2.googleapis.com/token");
        fill(o.authorizeEndpoint, "https://accounts.google.com/o/oauth2/v2/auth");
        fill(o.scope, "https://mail.google.com/");
    }
}

bool check_endpoint(const std::string& key, const std::string& url, std::string& error)
{
    if (url.empty() || url.compare(0, 8, "https://") == 0)
        return true;
    error = "\"" + key + "\" " + quote_for_error(url) + " is not an https:// URL";
    return false;
}

} // namespace

bool uses_oauth2_refresh(const Settings& s)
{
    return s.secret.kind == SecretSource::Kind::RefreshTokenFile;
}

std::string account_argument(const Settings& s)
{
    return s.account.empty() ? "default" : s.account;
}

bool complete_oauth2_settings(Settings& s, std::string& error)
{
    if (!uses_oauth2_refresh(s) && !s.authorize)
        return true;
    OAuth2Settings& o = s.oauth2;
    // This has to come before the checks: with it, a provider name alone is enough to satisfy the
    // endpoint tests below.
    apply_preset(o);
    const std::string where = " in the accounts file's [" + account_argument(s) + "]";
    if (s.authorize && !uses_oauth2_refresh(s)) {
        error = "--authorize needs \"oauth2-refresh-token-file\"" + where + " (where the refresh token goes)";
        return false;
    }
    if (o.tokenEndpoint.empty()) {
        error = "OAuth2 needs \"oauth2-token-endpoint\" or \"oauth2-provider\"" + where;
        return false;
    }
    if (o.clientId.empty()) {
        error = "OAuth2 needs \"oauth2-client-id\"" + where;
        return false;
    }
    // One of the two flows is enough. The google preset, for example, sets an authorize endpoint
    // but no device endpoint, and passes.
    if (s.authorize && o.deviceEndpoint.empty() && o.authorizeEndpoint.empty()) {
        error = "--authorize needs \"oauth2-device-endpoint\" or \"oauth2-authorize-endpoint\"" + where;
        return false;
    }
    return check_endpoint("oauth2-token-endpoint", o.tokenEndpoint, error) &&
           check_endpoint("oauth2-device-endpoint", o.deviceEndpoint, error) &&
           check_endpoint("oauth2-authorize-endpoint", o.authorizeEndpoint, error);
}

} // namespace qelmail
