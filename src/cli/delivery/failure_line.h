// The program's line for a failed send: the library's reason, and the program's own advice for the
// causes a setting of ours can mend (an option to trust a CA, another TLS mode).
#ifndef QELMAIL_FAILURE_LINE_H
#define QELMAIL_FAILURE_LINE_H

#include "settings/settings.h"

#include "qelmail/QelSmtpMail.h"

#include <string>

namespace qelmail {

// GetErrorText(), followed by the advice that fits its cause and the settings it was sent with.
std::string failure_line(const CQelSmtpMail& mail, const Settings& s);

// True when the mail object has printed the line itself (its diagnostics on, a failure before any
// connection); a failure on the way to the server is always the program's to print.
bool object_said_it(const CQelSmtpMail& mail, bool objectReports);

} // namespace qelmail

#endif
