// One HTTPS request through libcurl, verified as the SMTP connection is (the CA file given, else
// the system's store), bounded in time and in the size of the reply: a POST of a form to an OAuth2
// endpoint, or a GET of a mail client configuration.
#ifndef QELMAIL_HTTPS_POST_H
#define QELMAIL_HTTPS_POST_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

struct HttpsReply {
    bool reached = false; // an HTTP reply came back; otherwise `error` says why not
    bool timedOut = false;
    bool tlsFailed = false; // the certificate was not accepted or the handshake failed: for good
    bool tooLarge = false; // the reply's body was larger than allowed: `body` holds its start
    long status = 0;      // the HTTP status
    std::string body;     // wiped by the owner: it may hold tokens
    std::string error;    // why no reply came (libcurl's words)
};

// application/x-www-form-urlencoded: each name=value with both escaped (RFC 6749 appendix B).
// The result may hold secrets: the caller wipes it.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Posts `form` to `url` (https only, no redirects followed). `caFile` empty: the system's store.
HttpsReply https_post(const std::string& url, const std::string& form, const std::string& caFile, long timeout);

// Gets `url` (https only; redirects followed only to https, three at most), keeping at most
// `maxBody` bytes of the reply.
HttpsReply https_get(const std::string& url, const std::string& caFile, long timeout, std::size_t maxBody);

} // namespace qelmail

#endif
