// The account from the settings, put into a mail object: the same for a composed mail and for a
// message sent as it stands in sendmail mode.
#ifndef QELMAIL_ACCOUNT_H
#define QELMAIL_ACCOUNT_H

#include "delivery/trouble.h"
#include "qelmail/QelSmtpMail.h"
#include "settings/settings.h"

#include <string>

namespace qelmail {

// TLS mode, trusted certificates, trace, time limit, partial delivery and the connection's
// extras (EHLO name, pin, TLS floor, proxy, source address, Unix socket, SASL mechanism).
void set_connection(CQelSmtpMail& mail, const Settings& s);

// The client certificate and its key, the key read now under the rules for secret files.
Problem set_client_certificate(CQelSmtpMail& mail, const Settings& s);
// The key alone (empty without --tls-key), for sending several mails with one account.
Problem read_client_key(const Settings& s, std::string& key);

// The server and the login with its password or token, read, run or asked for now.
Problem set_login(CQelSmtpMail& mail, const Settings& s);

// The two halves of set_login, for sending several mails with one account: the password or token
// (empty without a login), then the server and the login with that secret. An account that
// refreshes OAuth2 tokens itself gets its login prepared instead (with `fetchToken`, a token is
// obtained now), and the mail object asks it for tokens.
Problem resolve_login_secret(const Settings& s, std::string& secret, bool fetchToken = true);
void apply_login(CQelSmtpMail& mail, const Settings& s, const std::string& secret);

} // namespace qelmail

#endif
