// The one redirect of a browser authorisation (RFC 8252 section 7.3): a listener on 127.0.0.1 on
// a free port, which answers the browser and hands back the code, or why there is none. A
// redirect whose state is not the request's is refused and the wait goes on.
#ifndef QELMAIL_LOOPBACK_REDIRECT_H
#define QELMAIL_LOOPBACK_REDIRECT_H

#include <string>

namespace qelmail {

class LoopbackRedirect {
public:
    // Listens; false with `error` when no socket could be had.
    bool Listen(std::string& error);
    // "http://127.0.0.1:PORT/"
    std::string Uri() const;
    // Waits at most `seconds` for the redirect carrying `state`. True with `code`; false with
    // `error` (the OAuth2 error code the provider sent, such as "access_denied", or "" when the
    // wait ended) and `reason` (one line).
    bool Wait(const std::string& state, long seconds, std::string& code, std::string& error, std::string& reason);
    ~LoopbackRedirect();

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace qelmail

#endif
