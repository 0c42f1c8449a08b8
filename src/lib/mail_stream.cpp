// A finished message sent as a reader gives it (SendMessageStream): its first block read before
// the connection, the rest as it comes (message/stream_source.h), never held whole.
#include "qelmail/QelSmtpMail.h"

#include "mail_compose.h"
#include "mail_impl.h"
#include "mail_submit.h"
#include "message/stream_source.h"

using namespace qelmail;

bool CQelSmtpMail::SendMessageStream(const MessageReader& reader, const std::function<bool()>& rewind) noexcept
{
    if (!m_impl)
        return false;
    MailImpl& m = *m_impl;
    forget_composition(m); // a finished message is sent as it stands
    m.last = SendResult();
    try {
        StreamSource source(reader, rewind, m.maxMessageSize);
        std::string error;
        if (!source.Prime(error))
            return fail(m, source.OverLimit() ? SendStatus::TooLarge : SendStatus::BadAttachment, error);
        const bool ok = send_source(m, source);
        if (!ok && source.OverLimit()) // the reader went past the limit while the message went
            m.last.failure.status = SendStatus::TooLarge;
        return ok;
    } catch (...) {
        if (Delivery* d = m.delivery.Find())
            d->source = nullptr;
        return fail_internal(m);
    }
}
