// Which certificates a TLS connection is verified against. A file given by the caller is used
// alone; otherwise the system's store, looked up lazily in its hashed directory (OpenSSL reads only
// the certificates a chain needs) instead of decoding the whole bundle file on every connection,
// and the bundle where the directory is not hashed. Verification is equally strict either way.
#ifndef QELMAIL_TRUST_STORE_H
#define QELMAIL_TRUST_STORE_H

#include <curl/curl.h>

#include <string>

namespace qelmail {

// Sets CURLOPT_CAINFO / CURLOPT_CAPATH on `curl` for `caFile` ("" for the system store).
void set_trust_store(CURL* curl, const std::string& caFile);

// True when `directory` holds OpenSSL's subject-hash names ("1a2b3c4d.0"), as c_rehash and
// update-ca-certificates make them.
bool is_hashed_certificate_directory(const std::string& directory);

} // namespace qelmail

#endif
