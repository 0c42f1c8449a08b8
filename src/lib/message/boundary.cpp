#include "message/boundary.h"

#include "text/random_bytes.h"

namespace qelmail {

std::string new_boundary()
{
    static const char kHex[] = "0123456789abcdef";
    unsigned char random[16];
    if (!random_bytes(random, sizeof random))
        return "";
    std::string boundary = "=_";
    for (const unsigned char c : random) {
        boundary += kHex[c >> 4];
        boundary += kHex[c & 15];
    }
    return boundary;
}

bool boundary_fits(const std::string& boundary, const std::string& content)
{
    return !boundary.empty() && content.find(boundary) == std::string::npos;
}

} // namespace qelmail
