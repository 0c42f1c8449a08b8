// What a CQelSmtpMail holds behind its one pointer: the parsed model of the mail, the account and
// delivery settings, the state of the last composition and send, and the open connection. Only
// the façade (QelSmtpMail.cpp) and the library's own tests see it.
#ifndef QELMAIL_MAIL_IMPL_H
#define QELMAIL_MAIL_IMPL_H

#include "qelmail/QelSmtpMail.h"

#include "mail_connect.h"
#include "send_result.h"
#include "message/dkim.h"
#include "message/file_source.h"
#include "message/file_source_digest.h"
#include "message/mail_fields.h"
#include "message/message_plan.h"
#include "smtp/smtp_session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelmail {

// The open connection of a mail object, and the message a SendMail in progress sends on it.
struct Delivery {
    SmtpSession session;
    MessageSource* source = nullptr;
};

// Holds a Delivery made on first use. A copy starts without one: a connection is never shared.
class DeliverySlot {
public:
    DeliverySlot() = default;
    DeliverySlot(const DeliverySlot&) noexcept {}
    DeliverySlot& operator=(const DeliverySlot& other) noexcept;
    DeliverySlot(DeliverySlot&& other) noexcept;
    DeliverySlot& operator=(DeliverySlot&& other) noexcept;
    ~DeliverySlot() { Reset(); }
    Delivery& Get(); // made on first use
    Delivery* Find() const noexcept { return m_delivery; } // null when none was made
    void Reset() noexcept; // closes the connection (the session says QUIT)

private:
    Delivery* m_delivery = nullptr;
};

// A mail that may have to wait (CQelSmtpMail::SpoolNextSend): its next SendMail sends the
// composition as usual and keeps the plan and a digest of what the send took, so that FinishSpool
// can compose the very same bytes into the spool file should the mail be sent again or queued.
struct Spooling {
    int fd = -1;
    std::uint64_t offset = 0;
    bool sent = false; // its one SendMail has run
    MessagePlan plan;
    MessageDigest taken; // of the bytes that send took
};

// Holds a Spooling. A copy of the mail starts without one: the file is the original's.
class SpoolingSlot {
public:
    SpoolingSlot() = default;
    SpoolingSlot(const SpoolingSlot&) noexcept {}
    SpoolingSlot& operator=(const SpoolingSlot& other) noexcept
    {
        if (this != &other)
            state.reset();
        return *this;
    }
    SpoolingSlot(SpoolingSlot&&) noexcept = default;
    SpoolingSlot& operator=(SpoolingSlot&&) noexcept = default;
    std::unique_ptr<Spooling> state;
};

class MailImpl {
public:
    using SendStatus = CQelSmtpMail::SendStatus;
    using TlsMode = CQelSmtpMail::TlsMode;

    MailImpl() = default;
    MailImpl(const MailImpl&) = default;
    MailImpl& operator=(const MailImpl&) = default;
    ~MailImpl(); // QUIT first, then the secrets are wiped

    MailFields fields;

    // The account and how to reach it.
    std::string userName, password, host, port, caFile, oauth2Token;
    CQelSmtpMail::OAuth2TokenSource tokenSource;
    // The login is made with an OAuth2 token: one given, or one the token source will give.
    bool TokenLogin() const { return !oauth2Token.empty() || static_cast<bool>(tokenSource); }
    TlsMode tlsMode = TlsMode::Auto;
    CQelSmtpMail::Protocol protocol = CQelSmtpMail::Protocol::Smtp;
    long timeout = CQelSmtpMail::kDefaultTimeout;
    bool trace = false, progress = false, diagnostics = true, allowPartial = false;
    bool lastOnConnection = false; // each SendMail is the only mail of its connection
    bool allowBinaryMime = false;  // SetAllowBinaryMime
    std::function<void()> endOfDataNotice; // SetEndOfDataNotice
    std::uint64_t maxMessageSize = CQelSmtpMail::kDefaultMaxMessageSize;
    ConnectRequest connect; // EHLO name, pin, client certificate, proxy, ...

    // DKIM signing of composed messages: on when the key is set; dkimError says why it cannot sign.
    DkimSettings dkim;
    std::shared_ptr<const DkimKey> dkimKey;
    std::string dkimError;

    // What the classic naming helpers (SetContentType, SetFileName) last made.
    std::string contentType, fileName;

    std::string messageId; // of the last composed message
    // The message as CreatMessage made it, or as SetRawMessage gave it.
    std::string message;
    bool rawMessage = false;
    // When set and not yet sent, the next SendMail keeps what FinishSpool needs.
    SpoolingSlot spooling;
    // The last composition.
    bool attachmentFailed = false;
    std::string failedAttachment;
    // Why the last composition was refused (status Ok if it was not; InternalError: memory ran out).
    CQelSmtpMail::Failure composition;
    bool outOfMemory = false; // a field could not be stored: the mail is not what was filled

    SendResult last; // of the last SendMail/CheckAccount (or refused composition)

    DeliverySlot delivery;
};

// A step of a setter that may allocate, run by a member function that must not throw: memory
// running out marks the object (the next send reports it) instead of leaving the class as an
// exception.
template <class Step>
void fill(MailImpl* m, Step&& step) noexcept
{
    if (!m)
        return;
    m->fields.checked = false;
    try {
        step(*m);
    } catch (...) {
        m->outOfMemory = true;
    }
}

// The first fault of the fields and the server under the sending rules, "" when there is none:
// validate() runs once for fields that have not changed since (MailFields::checked). May throw
// std::bad_alloc.
std::string sending_fault(MailImpl& m);

} // namespace qelmail

#endif
