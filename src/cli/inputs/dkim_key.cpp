#include "inputs/dkim_key.h"

#include "delivery/exit_status.h"
#include "files/file_trust.h"
#include "qelmail/QelSmtpMail.h"
#include "text/secret_memory.h"

namespace qelmail {

bool read_dkim_key(const Settings& s, std::string& pem, std::string& error, Trouble& trouble)
{
    pem.clear();
    const int given = !s.dkimDomain.empty() + !s.dkimSelector.empty() + !s.dkimKeyFile.empty();
    if (given == 0)
        return true;
    if (given < 3) {
        trouble = Trouble::Usage;
        error = "DKIM signing needs --dkim-domain, --dkim-selector and --dkim-key-file together";
        return false;
    }
    trouble = Trouble::NoInput;
    const int fd = open_trusted_file(s.dkimKeyFile, "DKIM key", FileRole::Secret, error);
    if (fd < 0)
        return false;
    if (!read_trusted_file(fd, kMaxKeyFile, pem, error)) {
        wipe_secret(pem);
        error = "cannot read DKIM key file " + s.dkimKeyFile + ": " + error;
        return false;
    }
    return true;
}

bool set_dkim_signing(CQelSmtpMail& mail, const Settings& s, std::string& error, Trouble& trouble)
{
    std::string pem;
    SecretWiper wiper(pem);
    if (!read_dkim_key(s, pem, error, trouble))
        return false;
    if (!pem.empty())
        mail.SetDkimSigning(s.dkimDomain, s.dkimSelector, pem);
    return true;
}

bool sign_given_message(const Settings& s, std::string& message, std::string& error, Trouble& trouble)
{
    std::string pem;
    SecretWiper wiper(pem);
    if (!read_dkim_key(s, pem, error, trouble))
        return false;
    if (pem.empty())
        return true;
    trouble = Trouble::BadData;
    if (CQelSmtpMail::DkimSignMessage(s.dkimDomain, s.dkimSelector, pem, message, error))
        return true;
    if (error.empty())
        error = "memory ran out while the message was being signed";
    return false;
}

} // namespace qelmail
