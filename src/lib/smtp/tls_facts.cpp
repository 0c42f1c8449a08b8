// The facts of a TLS session, from OpenSSL's own state while the handshake runs (see tls_facts.h).
#include "smtp/tls_facts.h"

#include "smtp/tls_fingerprint.h"
#include "text/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace qelmail {

namespace {

// Where a connection's facts hang on libcurl's SSL_CTX (an index of our own, so that nothing of
// libcurl's is touched).
int facts_index()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void take_session(const SSL* ssl, TlsFacts& facts)
{
    facts.version = SSL_get_version(ssl);
    const char* cipher = SSL_get_cipher_name(ssl);
    facts.cipher = cipher ? cipher : "";
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        facts.serverKeyPin = key_pin(peer);
        X509_free(peer);
    }
}

// Called by OpenSSL at each step of the handshake: a CertificateRequest read, the handshake done.
// No exception may cross OpenSSL's C frames: should memory run out, the facts stay unknown.
void on_tls_info(const SSL* ssl, int where, int) noexcept
{
    auto* facts = static_cast<TlsFacts*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), facts_index()));
    if (!facts)
        return;
    if ((where & SSL_CB_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ)
        facts->certificateAsked = true;
    if (where & SSL_CB_HANDSHAKE_DONE) {
        try {
            take_session(ssl, *facts);
        } catch (...) {
        }
    }
}

// OpenSSL's check of the server's certificate, when a fingerprint is wanted: the leaf must have it,
// and then the chain is verified as libcurl set it up (with a CA file), or trusted (without one).
int check_fingerprint(X509_STORE_CTX* store, void* data) noexcept
{
    auto* facts = static_cast<TlsFacts*>(data);
    try {
        facts->serverFingerprint = certificate_fingerprint(X509_STORE_CTX_get0_cert(store), facts->wantedFingerprint);
    } catch (...) {
        facts->serverFingerprint.clear();
    }
    if (facts->serverFingerprint.empty() || facts->serverFingerprint != facts->wantedFingerprint) {
        facts->fingerprintRefused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return facts->verifyChain ? X509_verify_cert(store) : 1;
}

CURLcode on_ssl_ctx(CURL*, void* ctx, void* data) noexcept
{
    SSL_CTX* sslCtx = static_cast<SSL_CTX*>(ctx);
    auto* facts = static_cast<TlsFacts*>(data);
    if (facts_index() >= 0 && SSL_CTX_set_ex_data(sslCtx, facts_index(), facts) == 1)
        SSL_CTX_set_info_callback(sslCtx, on_tls_info);
    if (!facts->wantedFingerprint.empty()) {
        // A refusal ends the handshake only in SSL_VERIFY_PEER mode, which libcurl leaves off when
        // the fingerprint alone is trusted.
        SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(sslCtx));
        SSL_CTX_set_cert_verify_callback(sslCtx, check_fingerprint, facts);
    }
    return CURLE_OK;
}

} // namespace

bool curl_uses_our_openssl()
{
    static const bool same = [] {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        const char* ours = OpenSSL_version(OPENSSL_VERSION_STRING);
        return v && v->ssl_version && ours && std::string(v->ssl_version) == std::string("OpenSSL/") + ours;
    }();
    return same;
}

void* curl_openssl_session(CURL* curl)
{
    curl_tlssessioninfo* info = nullptr;
    if (!curl || !curl_uses_our_openssl() || curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
        !info || info->backend != CURLSSLBACKEND_OPENSSL)
        return nullptr;
    return info->internals;
}

void watch_tls(CURL* curl, TlsFacts& facts)
{
    if (!curl_uses_our_openssl())
        return;
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &facts);
}

void unwatch_tls(CURL* curl)
{
    if (!curl_uses_our_openssl())
        return;
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
    if (SSL* ssl = static_cast<SSL*>(curl_openssl_session(curl)))
        SSL_CTX_set_ex_data(SSL_get_SSL_CTX(ssl), facts_index(), nullptr);
}

std::string key_pin(X509* cert)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0)
        return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), md, &n, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return ok ? "sha256//" + base64_encode(md, n) : "";
}

} // namespace qelmail
