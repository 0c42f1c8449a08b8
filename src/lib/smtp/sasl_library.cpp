// The mechanisms run through GNU SASL, and the TLS channel binding they may carry.
#include "smtp/sasl_library.h"

#include "smtp/smtp_auth.h"
#include "smtp/smtp_connection.h"
#include "smtp/tls_facts.h"
#include "text/base64.h"
#include "text/secret_memory.h"

#include <gsasl.h>
#include <openssl/ssl.h>

#include <cstring>

namespace qelmail {

namespace {

const char* const kLibraryMechanisms[] = {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1",
                                          "CRAM-MD5",           "EXTERNAL",         "GSSAPI",        "NTLM"};

// What the library holds that logs in as the user: the password, and the salted password SCRAM
// derives from it (RFC 5802 section 3), which the library keeps as a property for a caller to cache.
const Gsasl_property kSecretProperties[] = {GSASL_PASSWORD, GSASL_SCRAM_SALTED_PASSWORD};

std::string encoded(const unsigned char* bytes, std::size_t size)
{
    return base64_encode(bytes, static_cast<unsigned int>(size));
}

} // namespace

ChannelBinding channel_binding_of(CURL* curl)
{
    ChannelBinding binding;
    SSL* ssl = static_cast<SSL*>(curl_openssl_session(curl));
    if (!ssl || !SSL_is_init_finished(ssl))
        return binding;
    unsigned char bytes[64];
    if (SSL_version(ssl) >= TLS1_3_VERSION) {
        // RFC 9266: 32 bytes of the exporter labelled so, with no context.
        static const char kLabel[] = "EXPORTER-Channel-Binding";
        if (SSL_export_keying_material(ssl, bytes, 32, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
            return binding;
        binding.type = "tls-exporter";
        binding.data = encoded(bytes, 32);
        return binding;
    }
    // RFC 5929 section 3.1: the first Finished message of the last handshake, the client's for a
    // full handshake, the server's for a resumed session.
    const std::size_t n =
        SSL_session_reused(ssl) ? SSL_get_peer_finished(ssl, bytes, sizeof bytes) : SSL_get_finished(ssl, bytes, sizeof bytes);
    if (n == 0 || n > sizeof bytes)
        return binding;
    binding.type = "tls-unique";
    binding.data = encoded(bytes, n);
    return binding;
}

bool is_plus_mechanism(const std::string& mechanism)
{
    return mechanism.size() > 5 && mechanism.compare(mechanism.size() - 5, 5, "-PLUS") == 0;
}

bool is_library_mechanism(const std::string& mechanism)
{
    for (const char* m : kLibraryMechanisms)
        if (mechanism == m)
            return true;
    return false;
}

SaslLibraryClient::~SaslLibraryClient() { Release(); }

// The library copies each property it is given and frees the copies unwiped: each secret is wiped
// in place (the library allocated it, writable) and freed before the session is finished.
void SaslLibraryClient::Release() noexcept
{
    for (Gsasl_property property : kSecretProperties) {
        if (!m_session)
            break;
        if (const char* held = gsasl_property_fast(m_session, property))
            wipe_bytes(const_cast<char*>(held), std::strlen(held));
        gsasl_property_free(m_session, property);
    }
    if (m_session)
        gsasl_finish(m_session);
    if (m_context)
        gsasl_done(m_context);
    m_session = nullptr;
    m_context = nullptr;
    m_finished = false;
    m_ownFailure.clear();
}

bool SaslLibraryClient::Start(const std::string& mechanism, const SmtpAccount& account, const ChannelBinding& binding,
                              std::string& error)
{
    Release();
    if (is_plus_mechanism(mechanism) && binding.type.empty()) {
        error = mechanism + " needs a TLS channel binding, and this connection has none";
        return false;
    }
    int rc = gsasl_init(&m_context);
    if (rc == GSASL_OK && gsasl_client_support_p(m_context, mechanism.c_str()) == 0)
        rc = GSASL_UNKNOWN_MECHANISM;
    if (rc == GSASL_OK)
        rc = gsasl_client_start(m_context, mechanism.c_str(), &m_session);
    if (rc != GSASL_OK) {
        error = "the SASL library cannot run " + mechanism + ": " + gsasl_strerror(rc);
        Release();
        return false;
    }
    gsasl_property_set(m_session, GSASL_SERVICE, "smtp");
    gsasl_property_set(m_session, GSASL_HOSTNAME, account.host.c_str());
    if (!is_secretless_mechanism(mechanism)) {
        gsasl_property_set(m_session, GSASL_AUTHID, account.userName.c_str());
        gsasl_property_set(m_session, GSASL_PASSWORD, account.password.c_str());
    }
    if (!binding.type.empty())
        gsasl_property_set(m_session, binding.type == "tls-unique" ? GSASL_CB_TLS_UNIQUE : GSASL_CB_TLS_EXPORTER,
                           binding.data.c_str());
    return true;
}

bool SaslLibraryClient::Answer(const std::string& challenge, std::string& response)
{
    char* out = nullptr;
    const int rc = m_session && !m_finished ? gsasl_step64(m_session, challenge.c_str(), &out) : GSASL_MECHANISM_CALLED_TOO_MANY_TIMES;
    if (rc == GSASL_OK || rc == GSASL_NEEDS_MORE)
        response.assign(out ? out : "");
    if (out) {
        wipe_bytes(out, std::strlen(out));
        gsasl_free(out);
    }
    m_finished = rc == GSASL_OK;
    if (rc == GSASL_GSSAPI_ACQUIRE_CRED_ERROR || rc == GSASL_GSSAPI_INIT_SEC_CONTEXT_ERROR)
        m_ownFailure = "no Kerberos ticket fits (kinit gets one)";
    return rc == GSASL_OK || rc == GSASL_NEEDS_MORE;
}

} // namespace qelmail
