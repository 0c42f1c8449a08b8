// Talking to an OAuth2 provider's endpoints: a form posted over HTTPS, the JSON reply read with
// nlohmann-json, and every way it can go wrong turned into a failure kind and one line.
#ifndef QELMAIL_TOKEN_ENDPOINT_H
#define QELMAIL_TOKEN_ENDPOINT_H

#include "qelmail/FailureKind.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qelmail {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Where to post and how: the endpoint's URL, the CA file (empty: the system's), the time limit.
struct Endpoint {
    std::string url;
    std::string caFile;
    long timeout = 60;
    const char* what = "token endpoint"; // names it in lines
};

// What came back. kind None: `reply` is the JSON object of a 2xx reply. Otherwise `reason` is one
// line; `error` is the OAuth2 error code of an error reply (RFC 6749 section 5.2, RFC 8628 section
// 3.5), such as "invalid_grant" or "authorization_pending", and empty for other failures.
// Unreachable, 5xx and timeouts are Temporary; a failed TLS handshake (the certificate not
// accepted among them) is Permanent; a reply that is no JSON object is Permanent and quoted (its
// first bytes, escaped).
struct EndpointReply {
    FailureKind kind = FailureKind::None;
    std::string error;
    std::string reason;
    nlohmann::json reply;
    ~EndpointReply();
};

// Posts `fields` (wiped afterwards: they may hold secrets) to the endpoint.
EndpointReply post_form(const Endpoint& endpoint, FormFields& fields);

// The tokens of a successful token reply (RFC 6749 section 5.1); the owner wipes them.
struct TokenGrant {
    std::string accessToken;
    std::string refreshToken; // empty: the provider keeps the old one
    long long expiresIn = 3600; // seconds, at most a year
    ~TokenGrant();
};

// Reads a token reply; false with `reason` when it lacks a bearer access token.
bool read_token_grant(const Endpoint& endpoint, const nlohmann::json& reply, TokenGrant& grant, std::string& reason);

// A string member of a JSON object, or "".
std::string json_string(const nlohmann::json& object, const char* name);
// A whole-number member (a number or a string of digits, as some providers send) brought into
// 0..`most`, or `fallback` when there is none.
long long json_number(const nlohmann::json& object, const char* name, long long fallback, long long most);

} // namespace qelmail

#endif
