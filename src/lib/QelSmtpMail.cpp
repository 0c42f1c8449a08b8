// The façade of CQelSmtpMail: the object's life, the setters of the mail (those of its format are
// in QelSmtpMail_format.cpp, those of the account and connection in QelSmtpMail_connect.cpp), the
// checks, and the orchestration: CreatMessage, WriteMessage and ResetMessage hand the model to
// composing (mail_compose), SendMail and SendMessageFrom to sending (mail_send, mail_submit), and
// the getters read what came of it (send_result). Everything the object holds is a MailImpl
// (mail_impl.h); no exception leaves a member function.
#include "qelmail/QelSmtpMail.h"

#include "mail_compose.h"
#include "mail_impl.h"
#include "mail_send.h"
#include "mail_submit.h"
#include "smtp/smtp_transport.h"
#include "text/secret_memory.h"

#include <utility>

using namespace qelmail;

namespace {

// What an object without state (see m_impl) shows.
const std::string kNoText;
const std::vector<CQelSmtpMail::RecipientResult> kNoRecipients;
CQelSmtpMail::Failure no_object_failure() noexcept
{
    CQelSmtpMail::Failure f;
    set_local_failure(f, SendStatus::InternalError, kFillOutOfMemory);
    return f;
}
const CQelSmtpMail::Failure kNoObject = no_object_failure();

// A check run by a member function that must not throw: when memory runs out there is nothing to
// say it with, so the error is empty and the check fails.
template <class Check>
bool checked(std::string& error, Check&& check) noexcept
{
    try {
        error.clear();
        error = check();
        return error.empty();
    } catch (...) {
        error.clear();
        return false;
    }
}

// A connection made by a member function that must not throw: memory running out is the send's
// InternalError.
template <class Step>
bool guarded(MailImpl* m, Step&& step) noexcept
{
    if (!m)
        return false;
    try {
        return step(*m);
    } catch (...) {
        return fail_internal(*m);
    }
}

} // namespace

CQelSmtpMail::CQelSmtpMail(const std::string& charset) noexcept : m_impl(nullptr)
{
    try {
        m_impl = new MailImpl;
    } catch (...) {
        return; // an object without state: it sends nothing and says InternalError
    }
    fill(m_impl, [&](MailImpl& m) {
        m.fields.charset = charset;
        m.fields.mailer = kClassicMailerText;
    });
}

CQelSmtpMail::~CQelSmtpMail() noexcept { delete m_impl; }

// A copy that cannot be made whole is an object without state: its send says InternalError.
CQelSmtpMail::CQelSmtpMail(const CQelSmtpMail& other) noexcept : m_impl(nullptr)
{
    if (!other.m_impl)
        return;
    try {
        m_impl = new MailImpl(*other.m_impl);
    } catch (...) {
        m_impl = nullptr;
    }
}

CQelSmtpMail& CQelSmtpMail::operator=(const CQelSmtpMail& other) noexcept
{
    if (this != &other) {
        CQelSmtpMail copy(other);
        std::swap(m_impl, copy.m_impl);
    }
    return *this;
}

CQelSmtpMail::CQelSmtpMail(CQelSmtpMail&& other) noexcept : m_impl(other.m_impl) { other.m_impl = nullptr; }

CQelSmtpMail& CQelSmtpMail::operator=(CQelSmtpMail&& other) noexcept
{
    if (this != &other) {
        delete m_impl;
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

void CQelSmtpMail::CloseConnection() noexcept
{
    if (m_impl)
        m_impl->delivery.Reset();
}

// --- Fill.

void CQelSmtpMail::SetSmtpServer(const std::string& userName, const std::string& password,
                                 const std::string& smtpServer, const std::string& port) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.userName = userName;
        wipe_secret(m.password);
        m.password = password;
        m.host = smtpServer;
        m.port = port;
    });
}

void CQelSmtpMail::SetSendName(const std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.sendName = name; });
}
void CQelSmtpMail::SetSendMail(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.sender = SenderText(address); });
}
void CQelSmtpMail::AddRecvMail(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.to.emplace_back(address); });
}
void CQelSmtpMail::AddCcMail(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.cc.emplace_back(address); });
}
void CQelSmtpMail::AddBccMail(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.bcc.emplace_back(address); });
}
void CQelSmtpMail::ClearRecipients() noexcept
{
    fill(m_impl, [](MailImpl& m) {
        m.fields.to.clear();
        m.fields.cc.clear();
        m.fields.bcc.clear();
    });
}
void CQelSmtpMail::ResetMessage() noexcept
{
    if (m_impl)
        reset_message(*m_impl);
}

void CQelSmtpMail::SetSubject(const std::string& subject) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.subject = subject;
        m.fields.hasSubject = true;
    });
}
void CQelSmtpMail::SetBodyContent(const std::string& body) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.body = body;
        m.fields.hasBody = true;
    });
}
void CQelSmtpMail::SetTextContent(const std::string& text) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.text = text;
        m.fields.hasText = true;
    });
}
void CQelSmtpMail::SetReplyTo(const std::string& address) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.replyTo = AddressText(address); });
}
void CQelSmtpMail::AddHeader(const std::string& name, const std::string& value) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.headers.emplace_back(name, value); });
}
void CQelSmtpMail::AddAttachment(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.attachments.push_back({path, std::string(), false, std::string()}); });
}
void CQelSmtpMail::AddAttachmentData(const std::string& name, const std::string& content) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.attachments.push_back({name, content, true, std::string()}); });
}
void CQelSmtpMail::AddInlineImage(const std::string& path, const std::string& contentId) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.inlineImages.push_back({path, std::string(), false, contentId.empty() ? part_name(path) : contentId});
    });
}

void CQelSmtpMail::AddInlineImageData(const std::string& name, const std::string& content,
                                      const std::string& contentId) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.inlineImages.push_back({name, content, true, contentId.empty() ? part_name(name) : contentId});
    });
}

void CQelSmtpMail::SetInReplyTo(const std::string& messageId) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.inReplyTo = messageId; });
}

void CQelSmtpMail::SetReferences(const std::string& messageIds) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.references = messageIds; });
}

const std::string& CQelSmtpMail::GetMessageId() const noexcept { return m_impl ? m_impl->messageId : kNoText; }

void CQelSmtpMail::SetDate(const std::string& value) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.date = value; });
}
void CQelSmtpMail::SetMessageId(const std::string& value) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.messageId = value; });
}
void CQelSmtpMail::SetDeliveryStatusNotification(const std::string& notify, const std::string& ret,
                                                 const std::string& envid) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.fields.dsnNotify = notify;
        m.fields.dsnReturn = ret;
        m.fields.envelopeId = envid;
    });
}

// --- Checks.

bool CQelSmtpMail::CheckFields(std::string& error) const noexcept
{
    if (!m_impl)
        return checked(error, [] { return std::string(kFillOutOfMemory); });
    return checked(error, [&] {
        const std::string fault = sending_fault(*m_impl);
        return !fault.empty()              ? fault
               : !m_impl->dkimError.empty() ? m_impl->dkimError
                                            : connect_request_error(m_impl->connect, m_impl->userName,
                                                                    m_impl->TokenLogin());
    });
}

bool CQelSmtpMail::CheckCharset(std::string& error) const noexcept
{
    if (!m_impl)
        return checked(error, [] { return std::string(kFillOutOfMemory); });
    return checked(error, [&] { return charset_error(m_impl->fields); });
}

// --- Compose.

void CQelSmtpMail::CreatMessage() noexcept
{
    if (m_impl)
        compose_message(*m_impl);
}

// The caller's string is moved in: nothing here allocates.
void CQelSmtpMail::SetRawMessage(std::string message) noexcept
{
    if (!m_impl)
        return;
    start_composing(*m_impl);
    m_impl->message = std::move(message);
    m_impl->rawMessage = !m_impl->message.empty();
}

const std::string& CQelSmtpMail::GetMessage() const noexcept { return m_impl ? m_impl->message : kNoText; }
bool CQelSmtpMail::AttachmentFailed() const noexcept { return m_impl && m_impl->attachmentFailed; }
bool CQelSmtpMail::CompositionFailed() const noexcept { return !m_impl || composition_failed(*m_impl); }

// --- Send.

bool CQelSmtpMail::SendMail() noexcept { return m_impl && send_composed(*m_impl); }

bool CQelSmtpMail::SendMessageFrom(int fd) noexcept { return m_impl && send_held(*m_impl, fd); }

bool CQelSmtpMail::WriteMessage(int fd) noexcept { return m_impl && write_message(*m_impl, fd); }

bool CQelSmtpMail::CheckAccount() noexcept
{
    return guarded(m_impl, [](MailImpl& m) { return submit(m, false); });
}

bool CQelSmtpMail::DescribeServer(std::string& report) noexcept
{
    return guarded(m_impl, [&](MailImpl& m) {
        report.clear();
        return submit(m, false, &report);
    });
}

bool CQelSmtpMail::RunServerQueue(const std::string& node) noexcept
{
    return guarded(m_impl, [&](MailImpl& m) { return submit(m, false, nullptr, &node); });
}

// --- Inspect.

const CQelSmtpMail::Failure& CQelSmtpMail::GetFailure() const noexcept { return m_impl ? m_impl->last.failure : kNoObject; }
const std::vector<CQelSmtpMail::RecipientResult>& CQelSmtpMail::GetRecipientResults() const noexcept
{
    return m_impl ? m_impl->last.recipients : kNoRecipients;
}
CQelSmtpMail::SendStatus CQelSmtpMail::GetSendStatus() const noexcept { return GetFailure().status; }
CQelSmtpMail::FailureKind CQelSmtpMail::GetFailureKind() const noexcept { return GetFailure().kind; }
CQelSmtpMail::FailureCause CQelSmtpMail::GetFailureCause() const noexcept { return GetFailure().cause; }
const std::string& CQelSmtpMail::GetErrorText() const noexcept { return GetFailure().text; }
int CQelSmtpMail::GetCurlCode() const noexcept { return GetFailure().curlCode; }
long CQelSmtpMail::GetSmtpCode() const noexcept { return GetFailure().code; }
const std::string& CQelSmtpMail::GetServerReply() const noexcept { return m_impl ? m_impl->last.serverReply : kNoText; }
std::uint64_t CQelSmtpMail::GetMessageSize() const noexcept { return m_impl ? m_impl->last.messageSize : 0; }
bool CQelSmtpMail::OAuth2TokenRefused() const noexcept { return m_impl && m_impl->last.tokenRefused; }

std::vector<CQelSmtpMail::RefusedRecipient> CQelSmtpMail::GetRefusedRecipients() const noexcept
{
    try {
        return refused_of(GetRecipientResults());
    } catch (...) {
        return {};
    }
}

std::size_t CQelSmtpMail::payload_source(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept
{
    return upload_read(buffer, size, count, stream);
}
