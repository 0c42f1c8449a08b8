// The words of the TLS modes (--tls, QELMAIL_TLS, the accounts file, a queue entry's route, the
// delivery log): one table, both ways.
#ifndef QELMAIL_TLS_MODE_H
#define QELMAIL_TLS_MODE_H

#include "qelmail/QelSmtpMail.h"

#include <string>

namespace qelmail {

// "auto", "implicit", "starttls" or "none".
const char* tls_mode_name(CQelSmtpMail::TlsMode mode);
// The mode a word names; false when it names none.
bool tls_mode_of(const std::string& name, CQelSmtpMail::TlsMode& mode);

} // namespace qelmail

#endif
