// What a mail object sends: its composition (with the plan and a digest of what the server took
// kept for the spool when SpoolNextSend asked for it), a raw message given whole, and a finished
// message held in a file. For the façade (QelSmtpMail.cpp); each ends in the object's one failure
// value and never throws.
#ifndef QELMAIL_MAIL_SEND_H
#define QELMAIL_MAIL_SEND_H

#include "mail_impl.h"

namespace qelmail {

// SendMail: the raw message when one is set, else the composition, encoded while it uploads.
bool send_composed(MailImpl& m) noexcept;
// SendMessageFrom: the regular file's bytes from `fd`'s position to its end, read a block at a time.
bool send_held(MailImpl& m, int fd) noexcept;

} // namespace qelmail

#endif
