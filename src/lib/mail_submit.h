// How a mail object sends: what is refused before any connection, the job its settings make,
// the submission on its connection and the one failure value that comes of it. For the façade
// (QelSmtpMail.cpp) and the units beside it.
#ifndef QELMAIL_MAIL_SUBMIT_H
#define QELMAIL_MAIL_SUBMIT_H

#include "mail_impl.h"

#include <string>
#include <string_view>

namespace qelmail {

using SendStatus = CQelSmtpMail::SendStatus;

// A failure before any connection, kept for the getters (false); `fail` also says it with the
// diagnostics on.
bool note_failure(MailImpl& m, SendStatus status, std::string_view text) noexcept;
bool fail(MailImpl& m, SendStatus status, std::string_view text) noexcept;
// Memory ran out while the mail was being sent.
bool fail_internal(MailImpl& m) noexcept;
// Sends the delivery's source (or, for a check, only connects and logs in; with `report`, only
// connects and describes the server into it) and keeps what came of it.
bool submit(MailImpl& m, bool sendMessage, std::string* report = nullptr, const std::string* etrn = nullptr);
// Sends `source` on the object's connection.
bool send_source(MailImpl& m, MessageSource& source);
} // namespace qelmail

#endif
