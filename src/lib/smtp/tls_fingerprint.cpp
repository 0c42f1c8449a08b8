// A certificate's fingerprint in the compared form (see tls_fingerprint.h).
#include "smtp/tls_fingerprint.h"

#include <openssl/evp.h>

#include <cstdio>

namespace qelmail {

std::string certificate_fingerprint(const X509* cert, const std::string& like)
{
    const EVP_MD* md = like.compare(0, 5, "sha1:") == 0 ? EVP_sha1() : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, md, digest, &n) != 1)
        return "";
    std::string text = md == EVP_sha1() ? "sha1" : "sha256";
    char pair[4];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

} // namespace qelmail
