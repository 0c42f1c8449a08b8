/*
 * Formats 16 bytes, drawn at random or hashed from a seed, as one boundary string. Both sources
 * report failure as an empty string, on which the composer stops trying and refuses the mail.
 */
#include "message/boundary.h"

#include "text/random_bytes.h"

#include <openssl/evp.h>

namespace qelmail {

namespace {

std::string boundary_of(const unsigned char (&bits)[16])
{
    static const char kHex[] = "0123456789abcdef";
    std::string boundary = "=_";
    for (const unsigned char c : bits) {
        // High half first: 0xA7 gives "a7".
        boundary += kHex[c >> 4];
        boundary += kHex[c & 15];
    }
    return boundary;
}

} // namespace

std::string new_boundary()
{
    unsigned char random[16];
    if (!random_bytes(random, sizeof random))
        return "";
    return boundary_of(random);
}

std::string boundary_from(const std::string& seed, unsigned counter)
{
    // The NUL keeps seed and counter apart: without it "a1" with 2 and "a" with 12 would hash
    // alike.
    const std::string input = seed + '\0' + std::to_string(counter);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
        return "";
    unsigned char bits[16];
    for (int i = 0; i < 16; ++i)
        bits[i] = digest[i];
    return boundary_of(bits);
}

bool boundary_fits(const std::string& boundary, const std::string& content)
{
    // A match in mid-line counts too; the composer then tries another boundary.
    return !boundary.empty() && content.find(boundary) == std::string::npos;
}

} // namespace qelmail
