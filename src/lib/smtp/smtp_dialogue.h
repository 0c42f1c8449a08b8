// The part of the SMTP dialogue libcurl speaks while it connects (greeting, EHLO, STARTTLS, EHLO
// again, AUTH), seen through its debug and header callbacks: the trace, with server text escaped
// and every credential redacted by the state of the dialogue; the last command and reply, for the
// failure line; the service extensions of the EHLO reply that counts; the QUIT libcurl leaves out
// after a refused login; and the stop after EHLO when an address needs SMTPUTF8 that the server
// does not announce.
#ifndef QELMAIL_SMTP_DIALOGUE_H
#define QELMAIL_SMTP_DIALOGUE_H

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
    std::string authOffer;             // the mechanisms of the AUTH line
    std::vector<std::string> keywords; // the lines after the first, as sent (at most kMaxKeywords)
};

struct ConnectDialogue {
    const std::function<void(const std::string&)>* trace = nullptr; // null or empty: no trace
    SmtpExtensions* extensions = nullptr;
    bool needSmtpUtf8 = false; // stop after EHLO unless the server announces SMTPUTF8
    int lastGreeting = 1;      // the EHLO whose reply counts: 2 when STARTTLS comes between

    bool inAuth = false;       // from the client's AUTH until a reply ends the SASL exchange
    bool authSent = false;     // an AUTH command went out
    bool loginRefused = false; // the reply that ended the SASL exchange was a refusal
    bool sawReply = false;     // any reply at all, the greeting included
    bool quitSent = false;     // QUIT went out: what follows explains nothing
    bool stopped = false;      // stopped after EHLO for want of SMTPUTF8
    bool notSmtp = false;      // stopped at a line that is no SMTP reply (lastReply holds it)
    bool inProxy = false;      // an HTTP proxy's CONNECT exchange: its lines are no SMTP
    int greetings = 0;         // EHLO (or HELO) commands sent so far
    int ehloLines = 0;         // lines of the reply to the last EHLO so far
    std::string lastCommand;   // verb and argument of the last command, credentials never kept
    std::string lastReply;     // the last reply line, as sent (escape before showing)
    std::vector<std::string> greeting; // the greeting's lines, as sent (at most kMaxKeywords)
    std::string tls;           // "VERSION / CIPHER" of the TLS session, as libcurl states it
    std::string serverKeyPin;  // "sha256//BASE64" of the server's key, when a pin was checked
    bool certificateAsked = false; // the server asked for a client certificate (TLS CertificateRequest)
    bool replyAfterTls = false;    // a reply came over TLS
    std::string partialIn;
};

// Sets the debug and header callbacks (and CURLOPT_VERBOSE, which the debug callback needs) on a
// handle that is about to connect with CURLOPT_CONNECT_ONLY; `dialogue` must outlive the perform.
void watch_connect_dialogue(CURL* curl, ConnectDialogue& dialogue);
// Takes the callbacks off again, before the handle is used for anything else.
void unwatch_connect_dialogue(CURL* curl);

} // namespace qelmail

#endif
