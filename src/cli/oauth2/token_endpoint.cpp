#include "oauth2/token_endpoint.h"

#include "oauth2/https_post.h"
#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <strings.h>

#include <algorithm>

namespace qelmail {

namespace {

// A token that says it lives longer is refreshed after this long (a year) all the same.
constexpr long long kMaxLifetime = 366LL * 24 * 3600;

// How much of a reply that is not JSON a line quotes.
constexpr std::size_t kQuotedBytes = 60;

// Walks objects and arrays to any depth, since a token could sit in any string of the reply.
void wipe_json(nlohmann::json& value)
{
    if (value.is_string())
        wipe_secret(value.get_ref<std::string&>());
    else if (value.is_structured())
        for (auto& member : value)
            wipe_json(member);
}

// The kind of an OAuth2 error code: what the user has to do about it.
FailureKind kind_of_error(const std::string& code)
{
    // These codes mean that the same request may succeed later; a device login gets
    // authorization_pending until the user has agreed.
    if (code == "temporarily_unavailable" || code == "authorization_pending" || code == "slow_down")
        return FailureKind::Temporary;
    if (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client" ||
        code == "access_denied" || code == "expired_token")
        return FailureKind::LoginRefused;
    return FailureKind::Permanent;
}

std::string short_text(const std::string& text)
{
    return quote_for_error(text.size() > 200 ? text.substr(0, 200) + "..." : text);
}

} // namespace

EndpointReply::~EndpointReply() { wipe_json(reply); }
TokenGrant::~TokenGrant()
{
    wipe_secret(accessToken);
    wipe_secret(refreshToken);
}

std::string json_string(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long json_number(const nlohmann::json& object, const char* name, long long fallback, long long most)
{
    const auto it = object.find(name);
    if (it == object.end())
        return fallback;
    // Compared before any conversion: a number beyond long long (2^63 - 1 as an unsigned, 1e300 as
    // a double) is the most allowed, not an overflow.
    if (it->is_number_unsigned())
        return it->get<unsigned long long>() > static_cast<unsigned long long>(most) ? most
                                                                                     : it->get<long long>();
    if (it->is_number_integer())
        return std::min(std::max(it->get<long long>(), 0LL), most);
    if (it->is_number_float()) {
        const double value = it->get<double>();
        return value >= static_cast<double>(most) ? most : value > 0 ? static_cast<long long>(value) : 0;
    }
    const std::string text = it->is_string() ? it->get<std::string>() : "";
    if (!text.empty() && text.size() < 12 && text.find_first_not_of("0123456789") == std::string::npos)
        return std::min(std::stoll(text), most);
    return fallback;
}

EndpointReply post_form(const Endpoint& endpoint, FormFields& fields)
{
    EndpointReply r;
    std::string form = form_encode(fields);
    for (auto& field : fields)
        wipe_secret(field.second);
    HttpsReply http = https_post(endpoint.url, form, endpoint.caFile, endpoint.timeout);
    wipe_secret(form);
    SecretWiper body(http.body);
    const std::string name = std::string("the ") + endpoint.what + " " + endpoint.url;
    if (!http.reached) {
        // As over SMTP: a certificate that is not accepted will not be accepted later either.
        r.kind = http.tlsFailed ? FailureKind::Permanent : FailureKind::Temporary;
        r.reason = name +
                   (http.timedOut    ? " did not answer in time: "
                    : http.tlsFailed ? " cannot be used over TLS: "
                                     : " cannot be reached: ") +
                   http.error;
        return r;
    }
    if (http.status >= 500) {
        r.kind = FailureKind::Temporary;
        r.reason = name + " answered HTTP " + std::to_string(http.status) + "; try again later";
        return r;
    }
    r.reply = nlohmann::json::parse(http.body, nullptr, false);
    if (r.reply.is_discarded() || !r.reply.is_object()) {
        r.kind = FailureKind::Permanent;
        r.reason = name + " answered HTTP " + std::to_string(http.status) + " with a reply that is not a JSON object: " +
                   quote_for_error(http.body.substr(0, kQuotedBytes)) + (http.body.size() > kQuotedBytes ? "..." : "");
        r.reply = nlohmann::json();
        return r;
    }
    if (http.status >= 200 && http.status < 300)
        return r;
    r.error = json_string(r.reply, "error");
    if (r.error.empty()) {
        r.kind = FailureKind::Permanent;
        r.reason = name + " answered HTTP " + std::to_string(http.status) + " without an OAuth2 error code";
        return r;
    }
    r.kind = kind_of_error(r.error);
    const std::string description = json_string(r.reply, "error_description");
    r.reason = name + " refused: " + short_text(r.error) + (description.empty() ? "" : " " + short_text(description));
    return r;
}

bool read_token_grant(const Endpoint& endpoint, const nlohmann::json& reply, TokenGrant& grant, std::string& reason)
{
    const std::string type = json_string(reply, "token_type");
    grant.accessToken = json_string(reply, "access_token");
    grant.refreshToken = json_string(reply, "refresh_token");
    grant.expiresIn = json_number(reply, "expires_in", 3600, kMaxLifetime);
    const std::string name = std::string("the ") + endpoint.what + " " + endpoint.url;
    if (grant.accessToken.empty()) {
        reason = name + " sent a reply without an access token";
        return false;
    }
    if (strcasecmp(type.c_str(), "Bearer") != 0) {
        reason = name + " sent a token of type " + short_text(type) + ", not a bearer token";
        return false;
    }
    return true;
}

} // namespace qelmail
