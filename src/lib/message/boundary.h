// Multipart boundaries (RFC 2046 section 5.1.1) made at random for each message.
#ifndef QELMAIL_BOUNDARY_H
#define QELMAIL_BOUNDARY_H

#include <string>

namespace qelmail {

// "=_" followed by 32 hex digits from 128 random bits, to be written quoted. "=_" never occurs in
// quoted-printable text (which writes '=' as "=3D") nor in Base64 lines, so only 7bit parts need
// checking against it (boundary_fits). Empty when the kernel gives no random bytes.
std::string new_boundary();

// The same form made from a seed: the first 128 bits of SHA-256(seed, counter). Seeded with a
// message's Message-ID (128 random bits when generated) and Date, the boundary is as random as the
// ID, and the same fields (a fixed Message-ID and Date) compose to the same bytes. Empty when the
// hash cannot be made.
std::string boundary_from(const std::string& seed, unsigned counter);

// True when `boundary` does not occur anywhere in `content`, so that no line of the content can be
// taken for a delimiter.
bool boundary_fits(const std::string& boundary, const std::string& content);

} // namespace qelmail

#endif
