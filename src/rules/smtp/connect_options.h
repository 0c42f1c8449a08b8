// How the connection to the SMTP server is made beyond host, port and TLS mode: the EHLO name, a
// pinned server key or certificate fingerprint, a CRL, the TLS priorities, the name TLS checks, a
// client certificate, the lowest TLS version, a proxy, the local address, a
// Unix socket, and the SASL mechanism's name. Each has its check here (one line naming what is wrong, no
// secret in it), which the program's option table and the mail class both apply; smtp_connection
// makes them libcurl options.
#ifndef QELMAIL_CONNECT_OPTIONS_H
#define QELMAIL_CONNECT_OPTIONS_H

#include <string>

namespace qelmail {

enum class TlsFloor { Tls12, Tls13 };

// What the handshake may agree on, each an OpenSSL list joined by ':'; empty: OpenSSL's default.
struct TlsPriorities {
    std::string ciphers;      // TLS 1.2 and below (CURLOPT_SSL_CIPHER_LIST)
    std::string tls13Ciphers; // TLS 1.3 cipher suites (CURLOPT_TLS13_CIPHERS)
    std::string groups;       // key exchange groups (CURLOPT_SSL_EC_CURVES)

    bool operator==(const TlsPriorities& o) const
    {
        return ciphers == o.ciphers && tls13Ciphers == o.tls13Ciphers && groups == o.groups;
    }
};

struct ConnectOptions {
    std::string ehloName;      // the domain or address literal of EHLO; empty: the machine's name
    std::string tlsPin;        // "sha256//BASE64", ';' between several; empty: none
    std::string clientCert;    // the client certificate's file (PEM); empty: none
    std::string clientKey;     // its private key itself (PEM): a secret, wiped after use
    TlsFloor tlsMin = TlsFloor::Tls12;
    std::string proxy;         // "scheme://host:port", the credentials taken out
    std::string proxyUser;     // secrets: never shown
    std::string proxyPassword;
    std::string sourceAddress; // the local address to connect from; empty: the system's choice
    std::string unixSocket;    // a socket path instead of TCP; empty: TCP
    std::string tlsFingerprint; // the server certificate's, "sha256:AB:..." (normalized); empty: none
    std::string crlFile;       // a CA's revocation list (PEM); empty: none
    TlsPriorities priorities;
    std::string hostOverride;  // the name the certificate is checked against and SNI; empty: the host
    bool certificateInfo = false; // keep the server's certificate chain (not part of the identity)

    bool operator==(const ConnectOptions& o) const;
};

// "" when acceptable, else one line saying what is wrong.
std::string ehlo_name_error(const std::string& name);
std::string tls_pin_error(const std::string& pin);
std::string source_address_error(const std::string& address);
std::string tls_host_override_error(const std::string& name);
// A certificate fingerprint: "sha256:" or "sha1:" (any case, optional: the length says which) and
// the digest's bytes as hex pairs, with or without ':' between them (tls_fingerprint.cpp).
std::string tls_fingerprint_error(const std::string& text);
// The compared form of a fingerprint tls_fingerprint_error accepts ("sha256:AB:CD:...", upper
// case); "" for any other text.
std::string normalized_fingerprint(const std::string& text);
// The one list of a priorities setting split by kind into `out`, each name checked with this
// library's OpenSSL: "" when every name is a TLS 1.2 cipher list item, a TLS 1.3 cipher suite or a
// group, else one line naming the first that is none.
std::string split_tls_priorities(const std::string& text, TlsPriorities& out);
// The proxy URL split into `options` (proxy, proxyUser, proxyPassword): socks5h://, socks5:// or
// http:// with a host and an optional port and user:password. The line never quotes the URL, which
// may hold a password.
std::string set_proxy_url(const std::string& url, ConnectOptions& options);
bool parse_tls_floor(const std::string& text, TlsFloor& floor);
// The SASL mechanism a login is asked to use, by its lower-case name ("scram-sha-256"): the name as
// SMTP AUTH gives it ("SCRAM-SHA-256"), "" for "auto". False for a name that is none of them.
bool parse_auth_choice(const std::string& text, std::string& mechanism);
// The names parse_auth_choice takes, as a line lists them: "plain, login, ... or auto".
const std::string& auth_choice_list();

// A host for a URL: an IPv6 literal in brackets.
std::string url_host(const std::string& host);
// The URL path that makes libcurl send `ehloName` in EHLO (percent-encoded); "" for the default.
std::string ehlo_path(const std::string& ehloName);

// Wipes the secrets of `o`.
void wipe_connect_secrets(ConnectOptions& o) noexcept;
// Wipes them when it goes out of scope.
struct ConnectSecretsWiper {
    ConnectOptions& options;
    ~ConnectSecretsWiper() { wipe_connect_secrets(options); }
};

} // namespace qelmail

#endif
