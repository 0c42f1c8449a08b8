// How a mail object sends: what is refused before any connection, the job its settings make,
// the submission on its connection and the one failure value that comes of it. For the façade
// (QelSmtpMail.cpp) and the units beside it.
#ifndef QELMAIL_MAIL_SUBMIT_H
#define QELMAIL_MAIL_SUBMIT_H

#include "mail_impl.h"
#include "message/file_source.h"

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
// The held message a regular file's bytes from its position make. False with `error` when it is
// no such file or cannot be read.
bool held_from(int fd, HeldMessage& held, std::string& error);

// Sends a message that is already made (a raw message, a spooled one) from a Source over `what`.
template <typename Source, typename What> bool send_finished(MailImpl& m, const What& what) noexcept
{
    try {
        Source source(what);
        return send_source(m, source);
    } catch (...) {
        if (Delivery* d = m.delivery.Find())
            d->source = nullptr;
        return fail_internal(m);
    }
}

} // namespace qelmail

#endif
