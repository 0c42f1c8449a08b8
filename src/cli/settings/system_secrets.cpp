// A secret of the system-wide accounts file is bound to the route that file gives it.
#include "settings/system_secrets.h"

#include <algorithm>
#include <iterator>

namespace qelmail {

const char* const kSecretRows[] = {
    "password-file", "password-cmd", "password", "oauth2-token-file", "oauth2-token-cmd",
    "oauth2-refresh-token-file", "oauth2-client-secret-file", "tls-key",
};
const std::size_t kSecretRowCount = std::size(kSecretRows);

const char* const kRouteRows[] = {
    "host", "port", "protocol", "tls", "cacert", "tls-pin", "tls-fingerprint", "tls-crl-file", "tls-priorities",
    "tls-host-override", "tls-min", "proxy", "unix-socket", "user", "auth",
    "oauth2-provider", "oauth2-tenant", "oauth2-token-endpoint", "oauth2-device-endpoint",
    "oauth2-authorize-endpoint", "oauth2-client-id", "oauth2-scope", "allow-from-override",
};
const std::size_t kRouteRowCount = std::size(kRouteRows);

namespace {

const Layer* winner(const Layer* const (&layers)[3], const std::string& key)
{
    const auto found = std::find_if(std::begin(layers), std::end(layers),
                                    [&key](const Layer* l) { return l->values.count(key) != 0; });
    return found == std::end(layers) ? nullptr : *found;
}

// The first secret row in force that the system-wide file gave, or nullptr.
const char* system_secret(const Layer* const (&layers)[3])
{
    const Layer* login = login_secret_layer(layers);
    for (const char* key : kSecretRows) {
        const OptionRow* row = find_row(key);
        const Layer* from = row && row->merge == Merge::Secret ? login : winner(layers, key);
        if (from && from->has(key) && from->fromSystem.count(key))
            return key;
    }
    return nullptr;
}

} // namespace

const Layer* login_secret_layer(const Layer* const (&layers)[3])
{
    for (const Layer* layer : layers)
        for (std::size_t i = 0; i < kOptionRowCount; ++i)
            if (kOptionRows[i].merge == Merge::Secret && layer->has(kOptionRows[i].key))
                return layer;
    return nullptr;
}

bool is_secret_value(const OptionRow& row, const std::string& value)
{
    const std::string key = row.key;
    return key == "password" || key == "oauth2-token" || (key == "proxy" && value.find('@') != std::string::npos);
}

bool check_system_secrets(const Layer* const (&layers)[3], std::string& error)
{
    const char* secret = system_secret(layers);
    if (!secret)
        return true;
    for (const char* key : kRouteRows) {
        const Layer* from = winner(layers, key);
        if (!from || from->fromSystem.count(key))
            continue;
        const Layer& file = *layers[2];
        error = spelled(*from, *find_row(key)) + " would take the " + secret + " that " + file.where.at(secret) +
                " gives to a server, login, mechanism or sender rule that file did not choose; give this account a " + secret +
                " of your own";
        return false;
    }
    return true;
}

} // namespace qelmail
