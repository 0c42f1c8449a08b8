// The random values of an authorisation: PKCE's code verifier and its S256 challenge (RFC 7636)
// and the state that ties a redirect to its request (RFC 6749 section 10.12).
#ifndef QELMAIL_PKCE_H
#define QELMAIL_PKCE_H

#include <string>

namespace qelmail {

// `bytes` random bytes from OpenSSL's generator as unpadded base64url; empty when it fails.
std::string random_urlsafe(unsigned bytes);

// BASE64URL(SHA256(verifier)), unpadded (RFC 7636 section 4.2).
std::string s256_challenge(const std::string& verifier);

} // namespace qelmail

#endif
