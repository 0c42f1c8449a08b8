// Certificate fingerprints: parsing the given forms and digesting a certificate (see
// tls_fingerprint.h).
#include "smtp/tls_fingerprint.h"

#include "text/ascii.h"
#include "text/mail_text.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

namespace qelmail {

namespace {

// The hex digits of `text` after its prefix, colons dropped; false when anything else is there
// or a colon does not stand between two pairs.
bool digest_hex(const std::string& text, std::string& hex)
{
    hex.clear();
    const bool colons = text.find(':') != std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ':') {
            if (i % 3 != 2 || i + 1 == text.size())
                return false;
            continue;
        }
        if (!std::isxdigit(c) || (colons && i % 3 == 2))
            return false;
        hex += static_cast<char>(std::toupper(c));
    }
    return hex.size() % 2 == 0;
}

std::string colon_pairs(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

} // namespace

std::string normalized_fingerprint(const std::string& text)
{
    std::string name, rest = text;
    for (const char* prefix : {"sha256:", "sha1:"})
        if (text.size() > std::string(prefix).size() && starts_with_nocase(text, prefix)) {
            name = std::string(prefix, std::string(prefix).size() - 1);
            rest = text.substr(name.size() + 1);
        }
    std::string hex;
    if (!digest_hex(rest, hex))
        return "";
    const std::string byLength = hex.size() == 64 ? "sha256" : hex.size() == 40 ? "sha1" : "";
    if (byLength.empty() || (!name.empty() && name != byLength))
        return "";
    return byLength + ":" + colon_pairs(hex);
}

std::string tls_fingerprint_error(const std::string& text)
{
    if (!normalized_fingerprint(text).empty())
        return "";
    return "TLS fingerprint " + quote_for_error(text.substr(0, 255)) +
           " is not sha256: followed by the certificate's SHA-256 as 32 hex pairs (AB:CD:...), or sha1: and 20";
}

std::string certificate_fingerprint(const X509* cert, const std::string& like)
{
    const EVP_MD* md = like.compare(0, 5, "sha1:") == 0 ? EVP_sha1() : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!cert || X509_digest(cert, md, digest, &n) != 1)
        return "";
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        hex += pair;
    }
    return (md == EVP_sha1() ? "sha1:" : "sha256:") + colon_pairs(hex);
}

} // namespace qelmail
