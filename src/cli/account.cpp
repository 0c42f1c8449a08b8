/*
 * Copies settings into a mail object; the login is set only after its secret, needed when a user
 * is given, has been resolved.
 */
#include "account.h"

#include "inputs.h"

namespace qelmail {

void set_connection(CQelSmtpMail& mail, const Settings& s)
{
    mail.SetTlsMode(s.tls);
    mail.SetCaFile(s.cacert);
    mail.SetTrace(s.trace);
    mail.SetTimeout(s.timeout);
}

bool set_login(CQelSmtpMail& mail, const Settings& s, std::string& error, int& status)
{
    std::string secret;
    if (!s.user.empty() && !resolve_secret(s, secret, error, status))
        return false;
    // A token is passed separately, leaving the password empty.
    mail.SetSmtpServer(s.user, s.secret.IsToken() ? "" : secret, s.host, s.port);
    if (s.secret.IsToken())
        mail.SetOAuth2Token(secret);
    return true;
}

} // namespace qelmail
