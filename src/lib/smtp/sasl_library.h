// The SASL mechanisms GNU SASL (libgsasl) speaks for us, the client: SCRAM-SHA-256 and SCRAM-SHA-1
// (RFC 5802, RFC 7677) with or without channel binding (-PLUS: tls-unique, RFC 5929, on TLS 1.2;
// tls-exporter, RFC 9266, on TLS 1.3), CRAM-MD5 (RFC 2195), EXTERNAL (RFC 4422 appendix A),
// GSSAPI (RFC 4752) and NTLM. One exchange per object, step by step, Base64 in and out; the
// library's copies of the secrets are wiped before its session is finished.
#ifndef QELMAIL_SASL_LIBRARY_H
#define QELMAIL_SASL_LIBRARY_H

#include <curl/curl.h>

#include <string>

struct Gsasl;
struct Gsasl_session;

namespace qelmail {

struct SmtpAccount;

// The channel binding of a TLS connection: its type's name and its data, Base64-encoded.
struct ChannelBinding {
    std::string type; // "tls-unique", "tls-exporter"; empty: none to offer
    std::string data;
};

// The binding of libcurl's OpenSSL session on `curl`; none without TLS or when libcurl runs on
// another TLS library.
ChannelBinding channel_binding_of(CURL* curl);

// True for a mechanism with channel binding ("SCRAM-SHA-256-PLUS").
bool is_plus_mechanism(const std::string& mechanism);

// True for the mechanisms this unit runs (upper-case names).
bool is_library_mechanism(const std::string& mechanism);

class SaslLibraryClient {
public:
    SaslLibraryClient() = default;
    ~SaslLibraryClient();
    SaslLibraryClient(const SaslLibraryClient&) = delete;
    SaslLibraryClient& operator=(const SaslLibraryClient&) = delete;

    // Ready to run `mechanism` for `account` (its user name and password; service "smtp" on its
    // host) with `binding` for a -PLUS mechanism. False, with `error`, when it cannot be run.
    bool Start(const std::string& mechanism, const SmtpAccount& account, const ChannelBinding& binding,
               std::string& error);
    // The response to the server's challenge (Base64, "" for an empty one). False when the
    // challenge is not one the mechanism can answer (then the exchange is to be cancelled).
    bool Answer(const std::string& challenge, std::string& response);
    // True once the mechanism has finished its side, and so checked the server where it does
    // (SCRAM's server signature).
    bool Finished() const { return m_finished; }
    // Why our side could not answer, when it is our credentials and not the server's challenge
    // (GSSAPI with no usable Kerberos ticket); "" otherwise.
    const std::string& OwnFailure() const { return m_ownFailure; }

private:
    void Release() noexcept;

    Gsasl* m_context = nullptr;
    Gsasl_session* m_session = nullptr;
    bool m_finished = false;
    std::string m_ownFailure;
};

} // namespace qelmail

#endif
