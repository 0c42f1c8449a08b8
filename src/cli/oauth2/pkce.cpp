#include "oauth2/pkce.h"

#include "text/secret_memory.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace qelmail {

namespace {

std::string base64url(const unsigned char* data, unsigned length)
{
    // The extra byte is for the NUL that EVP_EncodeBlock appends. For 32 bytes that is 4 * 11 + 1
    // = 45, cut to 44 and then to 43 without the padding.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data,
                                                         static_cast<int>(length))));
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

} // namespace

std::string random_urlsafe(unsigned bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return "";
    std::string text = base64url(raw.data(), bytes);
    wipe_bytes(raw.data(), raw.size());
    return text;
}

std::string s256_challenge(const std::string& verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    return base64url(digest, length);
}

} // namespace qelmail
