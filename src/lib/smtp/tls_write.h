// A few bytes written on (and a line read from) the TLS session of the connection libcurl is running, between libcurl's
// own reads and writes: for the one command libcurl does not send itself (QUIT after a refused
// login, when libcurl drops the connection without a word).
#ifndef QELMAIL_TLS_WRITE_H
#define QELMAIL_TLS_WRITE_H

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace qelmail {

// True when the bytes went out. False without a TLS session, with a TLS library other than
// OpenSSL, or when the session would block: the caller then says nothing.
bool write_on_tls_session(CURL* curl, const char* bytes, std::size_t length);

// The next line the server sends on that session (line end removed), waiting at most `millis`;
// empty when none came.
std::string read_line_on_tls_session(CURL* curl, int millis);

} // namespace qelmail

#endif
