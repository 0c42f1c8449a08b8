// The connection extras of a mail object as its setters were given them (EHLO name, pin, client
// certificate, fingerprint, CRL, TLS priorities and host override, TLS floor, proxy, source address, Unix socket, SASL mechanism): their one check and
// what the transport makes of them.
#ifndef QELMAIL_MAIL_CONNECT_H
#define QELMAIL_MAIL_CONNECT_H

#include "smtp/connect_options.h"

#include <string>

namespace qelmail {

struct ConnectRequest {
    std::string ehloName, tlsPin, clientCert, tlsMinimum, sourceAddress, unixSocket, authMechanism;
    std::string tlsFingerprint, crlFile, tlsPriorities, tlsHostOverride;
    std::string clientKey; // secrets: wiped with the object
    std::string proxy;
};

// "" when the extras may be used with this login (a user name, and a token or a password); else
// one line naming what is wrong, never quoting a secret.
std::string connect_request_error(const ConnectRequest& r, const std::string& userName, bool token);
// Only for a request that connect_request_error passed.
ConnectOptions connect_options_of(const ConnectRequest& r);
// The SASL mechanism the session is to use ("PLAIN", ...); "" to choose from the server's offer.
std::string auth_mechanism_of(const ConnectRequest& r);
void wipe_connect_request(ConnectRequest& r) noexcept;

} // namespace qelmail

#endif
