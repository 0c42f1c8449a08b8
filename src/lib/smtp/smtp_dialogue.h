// The part of the SMTP dialogue libcurl speaks while it connects (greeting, EHLO, STARTTLS, EHLO
// again), seen through its debug and header callbacks: the trace, with server text escaped; the
// last command and reply, for the failure line; the service extensions of the EHLO reply that
// counts; the greeting and the TLS session; and the stop at a line that is no SMTP reply, which
// libcurl would skip while it waits for one. libcurl is given no SMTP credentials; an HTTP proxy's
// (its CONNECT request) are redacted.
#ifndef QELMAIL_SMTP_DIALOGUE_H
#define QELMAIL_SMTP_DIALOGUE_H

#include "smtp/tls_facts.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qelmail {

// What the server announced in its last EHLO reply (after STARTTLS, the second one).
struct SmtpExtensions {
    bool pipelining = false;
    bool size = false;
    std::uint64_t sizeLimit = 0; // 0: none announced
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool dsn = false;                  // RFC 3461: NOTIFY, RET and ENVID may be given
    bool chunking = false;             // RFC 3030: BDAT in place of DATA
    bool binaryMime = false;           // RFC 3030: BODY=BINARYMIME (with CHUNKING)
    std::string authOffer;             // the mechanisms of the AUTH line, as sent
    std::vector<std::string> keywords; // the lines after the first, as sent (at most kMaxKeywords)
};

// What else the connection showed of the server.
struct ConnectFacts {
    std::vector<std::string> greeting; // the greeting's lines, as sent (at most kMaxKeywords)
    TlsFacts tls;                      // the TLS session, as OpenSSL states it; empty without TLS
};

struct ConnectDialogue {
    const std::function<void(const std::string&)>* trace = nullptr; // null or empty: no trace
    SmtpExtensions* extensions = nullptr;
    ConnectFacts facts;
    bool notSmtp = false;          // stopped at a line that is no SMTP reply (lastReply holds it)
    bool inProxy = false;          // an HTTP proxy's CONNECT exchange: its lines are no SMTP
    bool replyAfterTls = false;    // a reply came over TLS

    bool sawReply = false;   // any reply at all, the greeting included
    int ehloLines = 0;       // lines of the reply to the last EHLO so far
    std::string lastCommand; // verb and argument of the last command
    std::string lastReply;   // the last reply line, as sent (escape before showing)
    std::string partialIn;
};

// Takes one line of an EHLO (or LHLO) reply after the first, "KEYWORD params" as sent, into `e`.
void add_extension(SmtpExtensions& e, const std::string& keyword);
// Keywords kept of one EHLO reply; a reply of more lines is still read, its further lines unkept.
constexpr int kMaxKeywords = 256;

// Sets the debug and header callbacks (and CURLOPT_VERBOSE, which the first needs) on a handle that is about to
// connect with CURLOPT_CONNECT_ONLY; `dialogue` must outlive the perform.
void watch_connect_dialogue(CURL* curl, ConnectDialogue& dialogue);
// Takes the callbacks off again, before the handle is used for anything else.
void unwatch_connect_dialogue(CURL* curl);

} // namespace qelmail

#endif
