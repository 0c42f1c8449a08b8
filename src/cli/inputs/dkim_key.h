// The DKIM settings of a run: the private key file read under the rules for secret files, handed
// to the mail object for composed mail, or used here to sign sendmail mode's given message.
#ifndef QELMAIL_DKIM_KEY_H
#define QELMAIL_DKIM_KEY_H

#include "delivery/trouble.h"
#include "qelmail/QelSmtpMail.h"
#include "settings/settings.h"

#include <string>

namespace qelmail {

// Reads the key file into `pem` when DKIM is set up (empty, and true, when none of the three
// settings is given). The problem is Usage when only some are given, NoInput when the file cannot
// be read or is not trusted.
Problem read_dkim_key(const Settings& s, std::string& pem);

// Signs composed mail: the key read and given to `mail` (whose CheckFields then says whether it
// can sign). The problem as read_dkim_key's.
Problem set_dkim_signing(CQelSmtpMail& mail, const Settings& s);

// Puts a DKIM-Signature field in front of a whole message (CR LF line ends) when DKIM is set up.
// The problem as read_dkim_key's, or BadData for a key or name that cannot sign.
Problem sign_given_message(const Settings& s, std::string& message);

} // namespace qelmail

#endif
