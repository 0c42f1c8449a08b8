// What a connection's TLS session shows, read from OpenSSL itself while libcurl makes the
// handshake (on libcurl's SSL_CTX, through CURLOPT_SSL_CTX_FUNCTION): the version and cipher
// agreed, whether the server asked for a client certificate (a CertificateRequest), and the pin of
// the server's public key (RFC 7469's pin-sha256 form, as libcurl takes it). Nothing of it is read
// from libcurl's words. It also holds the handshake to a certificate fingerprint, when one is
// wanted: OpenSSL's certificate check is ours then, and refuses any other certificate.
#ifndef QELMAIL_TLS_FACTS_H
#define QELMAIL_TLS_FACTS_H

#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

namespace qelmail {

struct TlsFacts {
    std::string version;      // as OpenSSL names it ("TLSv1.3"); "" until a handshake is done
    std::string cipher;       // likewise ("TLS_AES_256_GCM_SHA384")
    std::string serverKeyPin; // "sha256//BASE64" of the server's public key, once it showed it
    bool certificateAsked = false; // the server asked for a client certificate

    // A certificate fingerprint to insist on (the compared form of tls_fingerprint.h), and whether
    // the chain is to be verified as well; given before the handshake.
    std::string wantedFingerprint;
    bool verifyChain = true;
    std::string serverFingerprint; // the server certificate's, in the wanted one's digest
    bool fingerprintRefused = false;

    bool Done() const { return !version.empty(); }
};

// Has `facts` filled while a connection about to be made on `curl` shakes hands; `facts` must
// outlive the perform. Where libcurl's OpenSSL is not the one this library uses, nothing is
// watched and `facts` stays empty.
void watch_tls(CURL* curl, TlsFacts& facts);

// Stops the watch once the perform is over: the facts may go, the TLS session stays.
void unwatch_tls(CURL* curl);

// libcurl runs on the OpenSSL this library is linked with, so its SSL objects may be used here.
bool curl_uses_our_openssl();

// The OpenSSL session (an SSL*) libcurl runs on `curl`'s connection; null without TLS, or when
// libcurl runs on another TLS library or another OpenSSL than this library's.
void* curl_openssl_session(CURL* curl);

// The "sha256//BASE64" pin of a certificate's public key; "" when it cannot be made.
std::string key_pin(X509* cert);

} // namespace qelmail

#endif
