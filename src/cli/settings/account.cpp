#include "settings/account.h"

#include "inputs/inputs.h"
#include "text/secret_memory.h"

namespace qelmail {

void set_connection(CQelSmtpMail& mail, const Settings& s)
{
    mail.SetTlsMode(s.tls);
    mail.SetCaFile(s.cacert);
    mail.SetTrace(s.trace);
    mail.SetTimeout(s.timeout);
    mail.SetAllowPartialDelivery(s.allowPartial);
}

bool resolve_login_secret(const Settings& s, std::string& secret, std::string& error, int& status)
{
    wipe_secret(secret);
    if (s.user.empty())
        return true;
    // Once the process holds a secret: no core file, no ptrace by other processes.
    forbid_core_dumps();
    return resolve_secret(s, secret, error, status);
}

void apply_login(CQelSmtpMail& mail, const Settings& s, const std::string& secret)
{
    mail.SetSmtpServer(s.user, s.secret.IsToken() ? "" : secret, s.host, s.port);
    if (s.secret.IsToken())
        mail.SetOAuth2Token(secret);
}

bool set_login(CQelSmtpMail& mail, const Settings& s, std::string& error, int& status)
{
    std::string secret;
    SecretWiper wiper(secret);
    if (!resolve_login_secret(s, secret, error, status))
        return false;
    apply_login(mail, s, secret);
    return true;
}

} // namespace qelmail
