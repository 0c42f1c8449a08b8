// The server certificate's fingerprint (the digest of its DER form) in the one form it is compared
// in ("sha256:AB:CD:..." or "sha1:...", upper-case hex).
#ifndef QELMAIL_TLS_FINGERPRINT_H
#define QELMAIL_TLS_FINGERPRINT_H

#include "smtp/connect_options.h"

#include <openssl/x509.h>

#include <string>

namespace qelmail {

// The given forms' check and the compared form: tls_fingerprint_error and normalized_fingerprint
// (connect_options.h).
// The fingerprint of `cert` in the compared form, made with the digest `like` (a compared form)
// names; "" when it cannot be made.
std::string certificate_fingerprint(const X509* cert, const std::string& like);

} // namespace qelmail

#endif
