// sendmail -bs: an SMTP server (RFC 5321) on standard input and output, for mail programs that
// speak SMTP to their sendmail. Each mail it accepts is relayed through the account as sendmail
// mode relays a message, and is answered 250 only once the server took it or it was queued.
#ifndef QELMAIL_SMTP_SERVER_MODE_H
#define QELMAIL_SMTP_SERVER_MODE_H

#include "delivery/trouble.h"
#include "sendmail/sendmail.h"
#include "settings/settings.h"

#include <functional>
#include <string>

namespace qelmail {

// Runs the session until QUIT or the end of input. None after QUIT or an end of input between
// mails; Temporary when the client went away in the middle of a mail (nothing of it is sent), or
// when it stalled past the time limit; Io when the replies cannot be written.
// `settingsFor` gives the settings a mail from a sender goes out with (the account chosen by
// sender); false with the reason refuses that MAIL.
using SenderSettings =
    std::function<Problem(const std::string& sender, Settings& settings)>;
Trouble run_smtp_session(const Settings& s, const SendmailRequest& request, const SenderSettings& settingsFor);

// The greeting for a session that cannot relay at all (`reason` is why), so that the client
// hears it rather than a closed pipe: "421 4.3.0 ..." on standard output.
void refuse_smtp_session(const std::string& reason);

} // namespace qelmail

#endif
