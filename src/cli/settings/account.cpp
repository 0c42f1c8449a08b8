#include "settings/account.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "files/privilege.h"
#include "inputs/inputs.h"
#include "qelmail/QelSmtpMail.h"
#include "text/secret_memory.h"
#include "oauth2/oauth2_config.h"
#include "oauth2/oauth2_login.h"

namespace qelmail {

void set_connection(CQelSmtpMail& mail, const Settings& s)
{
    mail.SetTlsMode(s.tls);
    mail.SetProtocol(s.protocol);
    mail.SetCaFile(s.cacert);
    mail.SetTrace(s.trace);
    mail.SetTimeout(s.timeout);
    mail.SetAllowPartialDelivery(s.allowPartial);
    mail.SetAllowBinaryMime(s.binaryMime);
    mail.SetAuthMechanism(s.auth);
    mail.SetEhloName(s.ehloName);
    mail.SetTlsPin(s.tlsPin);
    mail.SetTlsFingerprint(s.tlsFingerprint);
    mail.SetTlsCrlFile(s.tlsCrlFile);
    mail.SetTlsPriorities(s.tlsPriorities);
    mail.SetTlsHostOverride(s.tlsHostOverride);
    mail.SetTlsMinimum(s.tlsMin);
    mail.SetProxy(s.proxy);
    mail.SetSourceAddress(s.sourceIp);
    mail.SetUnixSocket(s.unixSocket);
}

Problem read_client_key(const Settings& s, std::string& key)
{
    wipe_secret(key);
    if (s.tlsKey.empty())
        return {};
    forbid_core_dumps();
    std::string error;
    const int fd = open_trusted_file(s.tlsKey, "TLS key", FileRole::Secret, error);
    if (fd < 0)
        return {Trouble::NoInput, error};
    if (!read_trusted_file(fd, kMaxKeyFile, key, error))
        return {Trouble::NoInput, "cannot read TLS key file " + s.tlsKey + ": " + error};
    return {};
}

Problem set_client_certificate(CQelSmtpMail& mail, const Settings& s)
{
    std::string key;
    SecretWiper wiper(key);
    if (Problem p = read_client_key(s, key); !p.ok())
        return p;
    mail.SetClientCertificate(s.tlsCert, key);
    return {};
}

Problem resolve_login_secret(const Settings& s, std::string& secret, bool fetchToken)
{
    wipe_secret(secret);
    if (s.user.empty())
        return {};
    // Once the process holds a secret: no core file, no ptrace by other processes.
    forbid_core_dumps();
    // The access tokens would be cached in the user's own state directory, for the user to read.
    if (uses_oauth2_refresh(s) && s.secret.namedBySystemFile && started_privileged())
        return Problem(Trouble::Usage, "a setgid qelmail does not refresh the system account's OAuth2 tokens: "
                                       "their cache would be the user's to read");
    if (uses_oauth2_refresh(s))
        return prepare_oauth2_login(s, fetchToken);
    return resolve_secret(s, secret);
}

void apply_login(CQelSmtpMail& mail, const Settings& s, const std::string& secret)
{
    mail.SetSmtpServer(s.user, s.secret.IsToken() ? "" : secret, s.host, s.port);
    if (s.secret.IsToken())
        mail.SetOAuth2Token(secret);
    if (uses_oauth2_refresh(s))
        install_oauth2_login(mail, s);
}

Problem set_login(CQelSmtpMail& mail, const Settings& s)
{
    std::string secret;
    SecretWiper wiper(secret);
    // The first OAuth2 token is fetched by the send itself, so that a provider that cannot be
    // reached is a temporary failure of the send: retried and queued as any other.
    if (Problem p = resolve_login_secret(s, secret, false); !p.ok())
        return p;
    apply_login(mail, s, secret);
    return {};
}

} // namespace qelmail
