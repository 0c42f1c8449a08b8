// The connection of an SMTP session, made by libcurl under CURLOPT_CONNECT_ONLY: TCP, TLS (implicit,
// or STARTTLS required; the certificate and host name verified), the greeting and EHLO, with no
// credentials given to libcurl (the session speaks AUTH itself). What the server announced and
// what went wrong come back as values.
#ifndef QELMAIL_SMTP_CONNECTION_H
#define QELMAIL_SMTP_CONNECTION_H

#include "smtp/connect_options.h"
#include "smtp/smtp_dialogue.h"
#include "smtp/smtp_failure.h"

#include <curl/curl.h>

#include <functional>
#include <string>

namespace qelmail {

enum class TlsChoice { Implicit, StartTls, None };

// Where the server is and who logs in. Two accounts that compare equal (the timeout aside) may share
// a connection.
struct SmtpAccount {
    std::string host;
    std::string port; // empty: the scheme's default
    TlsChoice tls = TlsChoice::StartTls;
    std::string caFile;
    std::string userName; // empty: no authentication
    std::string password;
    std::string oauth2Token;   // when set, OAUTHBEARER or XOAUTH2 instead of the password
    std::string authMechanism; // the SASL mechanism to use; empty: chosen from the server's offer
    long timeout = 60; // seconds: the connect, each reply as a whole, any stall of the upload
    ConnectOptions connect; // EHLO name, pin, client certificate, proxy, ...
    // LMTP (RFC 2033): libcurl only connects (no TLS), and the session says LHLO itself.
    bool lmtp = false;

    bool operator==(const SmtpAccount& other) const;
    bool operator!=(const SmtpAccount& other) const { return !(*this == other); }
};

// The port the connection goes to, as the failure lines name it.
std::string port_of(const SmtpAccount& account);

// The options of a connection for `account`: everything about where and how to connect (URL, TLS
// and its verification, timeouts), nothing about credentials. `url` must outlive the transfer.
void set_connect_options(CURL* curl, const SmtpAccount& account, const std::string& url);

// Connects `curl` (a fresh handle) and runs libcurl's part of the dialogue (for LMTP only the
// connection itself: the session reads the greeting and says LHLO), traced to `trace`
// (null or empty: no trace); `extensions` gets what the last EHLO reply announced, `facts` the
// greeting and the TLS session. A failure comes back made, its kind decided; on success the
// connection is ready for AUTH or MAIL.
SmtpFailure connect_smtp(CURL* curl, const SmtpAccount& account, const std::function<void(const std::string&)>* trace,
                         SmtpExtensions& extensions, ConnectFacts& facts);

} // namespace qelmail

#endif
