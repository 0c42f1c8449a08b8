#include "inputs/dkim_key.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "qelmail/QelSmtpMail.h"
#include "text/secret_memory.h"

namespace qelmail {

Problem read_dkim_key(const Settings& s, std::string& pem)
{
    pem.clear();
    const int given = !s.dkimDomain.empty() + !s.dkimSelector.empty() + !s.dkimKeyFile.empty();
    if (given == 0)
        return {};
    if (given < 3)
        return {Trouble::Usage, "DKIM signing needs --dkim-domain, --dkim-selector and --dkim-key-file together"};
    std::string error;
    const int fd = open_trusted_file(s.dkimKeyFile, "DKIM key", FileRole::Secret, error);
    if (fd < 0)
        return {Trouble::NoInput, error};
    if (!read_trusted_file(fd, kMaxKeyFile, pem, error)) {
        wipe_secret(pem);
        return {Trouble::NoInput, "cannot read DKIM key file " + s.dkimKeyFile + ": " + error};
    }
    return {};
}

Problem set_dkim_signing(CQelSmtpMail& mail, const Settings& s)
{
    std::string pem;
    SecretWiper wiper(pem);
    if (Problem p = read_dkim_key(s, pem); !p.ok())
        return p;
    if (!pem.empty())
        mail.SetDkimSigning(s.dkimDomain, s.dkimSelector, pem);
    return {};
}

Problem sign_given_message(const Settings& s, std::string& message)
{
    std::string pem;
    SecretWiper wiper(pem);
    if (Problem p = read_dkim_key(s, pem); !p.ok())
        return p;
    if (pem.empty())
        return {};
    std::string error;
    if (CQelSmtpMail::DkimSignMessage(s.dkimDomain, s.dkimSelector, pem, message, error))
        return {};
    return {Trouble::BadData, error.empty() ? "memory ran out while the message was being signed" : error};
}

} // namespace qelmail
