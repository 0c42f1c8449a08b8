// A description of the server, one "name: value" line each, made from the session's greeting and
// extensions and from libcurl's account of the TLS session and its certificate chain (read with OpenSSL).
#include "smtp/server_info.h"

#include "smtp/tls_facts.h"

#include "text/base64.h"
#include "text/mail_text.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace qelmail {

namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The BIO only reads from pem's memory, so pem has to outlive it; the parsed certificate stands on
// its own once the BIO is freed. Text that holds no certificate gives null, which describe_chain
// skips.
X509Ptr read_pem(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

std::string name_text(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return "";
    // RFC 2253 style puts the most specific part first, as in "CN=mail.example.com,O=Example".
    // Taking out ESC_MSB keeps non-ASCII letters as they are instead of as backslash and hex
    // digits.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied before BIO_free.
    std::string text(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(bio);
    return text;
}

std::string time_text(const ASN1_TIME* t)
{
    std::tm tm{};
    if (!ASN1_TIME_to_tm(t, &tm))
        return "";
    // The finished text, such as "2031-05-04 12:00:00 UTC", takes 23 characters and the closing
    // NUL.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buffer;
}

// Hashes the whole certificate, so a renewed one gets a new fingerprint even with the same key.
// The 32 bytes print as 95 characters: 64 hex digits and 31 colons.
std::string fingerprint(const X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(cert, EVP_sha256(), md, &n))
        return "";
    std::string text;
    char hex[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, i + 1 < n ? "%02X:" : "%02X", md[i]);
        text += hex;
    }
    return text;
}

// Only the value is escaped, since it can come from the server; the name must be the program's own
// text.
void line(std::string& report, const std::string& name, const std::string& value)
{
    report += name + ": " + escape_server_text(value) + "\n";
}

// The TLS session as OpenSSL states it (tls_facts.h).
void describe_tls(const TlsFacts& tls, std::string& report)
{
    line(report, "tls version", tls.Done() ? tls.version : "none");
    if (tls.Done())
        line(report, "tls cipher", tls.cipher);
}

// libcurl's certificate chain: one list per certificate, its "Cert:" entry the PEM text.
void describe_chain(CURL* curl, std::string& report)
{
    // The list belongs to the curl handle: it must not be freed here, and is read while the handle
    // is still alive.
    curl_certinfo* chain = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &chain) != CURLE_OK || !chain)
        return;
    for (int i = 0; i < chain->num_of_certs; ++i) {
        std::string pem;
        for (curl_slist* item = chain->certinfo[i]; item; item = item->next)
            if (std::strncmp(item->data, "Cert:", 5) == 0)
                pem = item->data + 5;
        X509Ptr cert = read_pem(pem);
        // An unreadable entry is skipped but still uses up its number, so the numbers in the
        // report remain positions in the chain.
        if (!cert)
            continue;
        const std::string n = std::to_string(i);
        line(report, "certificate " + n + " subject", name_text(X509_get_subject_name(cert.get())));
        line(report, "certificate " + n + " issuer", name_text(X509_get_issuer_name(cert.get())));
        line(report, "certificate " + n + " not before", time_text(X509_get0_notBefore(cert.get())));
        line(report, "certificate " + n + " not after", time_text(X509_get0_notAfter(cert.get())));
        line(report, "certificate " + n + " sha256 fingerprint", fingerprint(cert.get()));
        if (i == 0) // the server's own key: what a pin names
            line(report, "certificate " + n + " public key pin", key_pin(cert.get()));
    }
}

void describe(SmtpSession& session, std::string& report)
{
    // Starting from empty means that a second call replaces the report instead of adding to it.
    report.clear();
    for (const std::string& greeting : session.Facts().greeting)
        line(report, "greeting", greeting);
    for (const std::string& keyword : session.Extensions().keywords)
        line(report, "ehlo", keyword);
    describe_tls(session.Facts().tls, report);
    describe_chain(session.Handle(), report);
}

} // namespace

// Must run before the job connects, because set_connect_extras reads certificateInfo while the
// handle is being set up.
void prepare_description(SmtpJob& job, std::string& report)
{
    job.account.userName.clear();
    job.account.password.clear();
    job.account.oauth2Token.clear();
    job.account.connect.certificateInfo = true;
    // The callback holds a reference to report, so the string has to live until the job has run.
    job.inspect = [&report](SmtpSession& session) { describe(session, report); };
}


} // namespace qelmail
