// Which of libcurl's result codes are TLS failures: a server certificate that was not accepted, and
// other failures of the handshake. Both are failures for good, over SMTP as over HTTPS to an OAuth2
// provider (the same certificate will not be accepted later either).
#ifndef QELMAIL_TLS_FAILURE_H
#define QELMAIL_TLS_FAILURE_H

#include <curl/curl.h>

namespace qelmail {

bool is_certificate_failure(CURLcode code);
bool is_tls_failure(CURLcode code);

} // namespace qelmail

#endif
