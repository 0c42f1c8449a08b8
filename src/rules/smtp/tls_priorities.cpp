// The TLS priorities setting: one OpenSSL list whose names are sorted into the TLS 1.2 cipher
// list, the TLS 1.3 cipher suites and the key exchange groups, each name checked by asking this
// library's OpenSSL to take it.
#include "smtp/connect_options.h"

#include "text/ascii.h"
#include "text/mail_text.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

namespace qelmail {

namespace {

struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The cipher suites of TLS 1.3 (RFC 8446 appendix B.4), as OpenSSL names them.
bool is_tls13_suite(const std::string& name)
{
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                              "TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256"})
        if (name == suite)
            return true;
    return false;
}

// A cipher list item that only changes what the others chose: !X, -X, +X, @STRENGTH, @SECLEVEL=n.
bool is_cipher_modifier(const std::string& name)
{
    return name[0] == '!' || name[0] == '-' || name[0] == '+' || name[0] == '@';
}

void add(std::string& list, const std::string& name) { list += (list.empty() ? "" : ":") + name; }

std::string check_names(const std::string& text, TlsPriorities& out)
{
    const std::string prefix = "TLS priorities " + quote_for_error(text.substr(0, 255));
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return prefix + " cannot be checked: OpenSSL could not be set up";
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string name = text.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name.find_first_of(" \t,;") != std::string::npos || has_control_byte(name))
            return prefix + " is not names joined by ':' (such as ECDHE-ECDSA-AES128-GCM-SHA256:X25519)";
        if (is_tls13_suite(name))
            add(out.tls13Ciphers, name);
        else if (SSL_CTX_set1_groups_list(ctx.get(), name.c_str()) == 1)
            add(out.groups, name);
        else if (is_cipher_modifier(name) || SSL_CTX_set_cipher_list(ctx.get(), name.c_str()) == 1)
            add(out.ciphers, name);
        else
            return prefix + ": " + quote_for_error(name) +
                   " is no OpenSSL cipher, TLS 1.3 cipher suite or key exchange group";
    }
    if (!out.ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), out.ciphers.c_str()) != 1)
        return prefix + " leaves no TLS 1.2 cipher";
    return "";
}

} // namespace

std::string split_tls_priorities(const std::string& text, TlsPriorities& out)
{
    out = TlsPriorities();
    const std::string error = check_names(text, out);
    ERR_clear_error(); // the refusals asked for stay out of libcurl's words about the next handshake
    return error;
}

} // namespace qelmail
