// The façade of CQelSmtpMail: the setters fill the parsed model (message/mail_fields), CreatMessage,
// SendMail, SendMessageFrom and WriteMessage orchestrate composing (mail_compose) and sending
// (mail_submit), and the getters read what came of it (send_result). Everything the object holds
// is a MailImpl (mail_impl.h); no exception leaves a member function.
#include "qelmail/QelSmtpMail.h"

#include "internal.h"
#include "mail_compose.h"
#include "mail_connect.h"
#include "mail_impl.h"
#include "mail_submit.h"
#include "message/composer.h"
#include "message/media_types.h"
#include "message/message_plan.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <cerrno>
#include <cstring>
#include <string_view>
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
// A fresh model keeps the format of the old one; moving strings and vectors allocates nothing.
void CQelSmtpMail::ResetMessage() noexcept
{
    if (!m_impl)
        return;
    MailImpl& m = *m_impl;
    static_assert(std::is_nothrow_move_assignable_v<MailFields> && std::is_nothrow_copy_assignable_v<MessagePolicy>);
    MailFields fresh;
    fresh.charset.swap(m.fields.charset);
    fresh.mailer.swap(m.fields.mailer);
    fresh.mediaTypesFile.swap(m.fields.mediaTypesFile);
    fresh.standardHeaders = m.fields.standardHeaders;
    fresh.standardHeadersGiven = m.fields.standardHeadersGiven;
    fresh.policy = m.fields.policy;
    m.fields = std::move(fresh);
    start_composing(m);
    m.message.clear();
    m.messageId.clear();
    m.contentType.clear();
    m.fileName.clear();
    m.spooling.state.reset();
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
void CQelSmtpMail::SetMailer(const std::string& text) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.mailer = text; });
}
void CQelSmtpMail::AddAttachment(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.attachments.push_back({path, std::string(), false, std::string()}); });
}
void CQelSmtpMail::AddAttachmentData(const std::string& name, const std::string& content) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.attachments.push_back({name, content, true, std::string()}); });
}
void CQelSmtpMail::SetMediaTypesFile(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.mediaTypesFile = path; });
}
void CQelSmtpMail::SetModernFormat(bool on) noexcept
{
    if (m_impl) {
        m_impl->fields.policy = on ? MessagePolicy::Modern() : MessagePolicy::Classic();
        m_impl->fields.checked = false;
    }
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

void CQelSmtpMail::SetStandardHeaders(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.standardHeaders = on;
        m.fields.standardHeadersGiven = true;
    });
}
void CQelSmtpMail::SetDate(const std::string& value) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.date = value; });
}
void CQelSmtpMail::SetMessageId(const std::string& value) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fields.messageId = value; });
}
void CQelSmtpMail::SetMaxMessageSize(std::uint64_t bytes) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.maxMessageSize = bytes; });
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

void CQelSmtpMail::SetDkimSigning(const std::string& domain, const std::string& selector,
                                  const std::string& privateKeyPem) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        m.dkimKey.reset();
        m.dkimError.clear();
        m.dkim = DkimSettings{domain, selector, -1};
        if (domain.empty())
            return;
        m.dkimError = dkim_settings_error(m.dkim);
        if (!m.dkimError.empty())
            return;
        auto key = std::make_shared<DkimKey>();
        const std::string problem = key->Load(privateKeyPem);
        if (!problem.empty())
            m.dkimError = "the DKIM key " + problem;
        else
            m.dkimKey = std::move(key);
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

// The plan materialised: the same pieces SendMail streams, here in one buffer of the exact size.
void CQelSmtpMail::CreatMessage() noexcept
{
    if (!m_impl)
        return;
    MailImpl& m = *m_impl;
    start_composing(m);
    try {
        MessagePlan plan;
        build_plan(m, plan);
        if (!composition_failed(m)) {
            reserve_message(m.message, static_cast<std::size_t>(plan.Size()));
            std::string path, error;
            if (!plan.AppendTo(m.message, path, error))
                note_unreadable(m, path);
        }
    } catch (...) {
        std::string().swap(m.message); // never half a message
        composition_out_of_memory(m);
    }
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

bool CQelSmtpMail::SendMail() noexcept
{
    if (!m_impl)
        return false;
    MailImpl& m = *m_impl;
    if (m.rawMessage)
        return send_finished<StringSource>(m, m.message);
    Spooling* spooling = m.spooling.state && !m.spooling.state->sent ? m.spooling.state.get() : nullptr;
    MessagePlan ownPlan;
    MessagePlan& plan = spooling ? spooling->plan : ownPlan;
    start_composing(m);
    try {
        build_plan(m, plan);
    } catch (...) {
        plan.Clear();
        std::string().swap(m.message);
        composition_out_of_memory(m); // check_sendable says so
    }
    bool ok = false;
    try {
        PlanSource source(plan);
        if (spooling) { // the plan stays, with a digest of what the send took
            spooling->sent = true;
            DigestSource digest(source);
            ok = send_source(m, digest);
            spooling->taken = digest.Digest();
        } else {
            ok = send_source(m, source);
        }
    } catch (...) {
        ok = fail_internal(m);
    }
    if (Delivery* d = m.delivery.Find()) // nothing of this throws
        d->source = nullptr;
    return ok;
}

bool CQelSmtpMail::SendMessageFrom(int fd) noexcept
{
    if (!m_impl)
        return false;
    MailImpl& m = *m_impl;
    HeldMessage held;
    std::string error;
    try {
        if (!held_from(fd, held, error))
            return fail(m, SendStatus::BadAttachment, error);
    } catch (...) {
        return fail_internal(m);
    }
    forget_composition(m); // a file is sent as it stands: the last composition does not count
    if (held.size > m.maxMessageSize)
        return fail(m, SendStatus::TooLarge, size_limit_error(m.maxMessageSize));
    return send_finished<FileSource>(m, held);
}

bool CQelSmtpMail::WriteMessage(int fd) noexcept
{
    if (!m_impl)
        return false;
    MailImpl& m = *m_impl;
    start_composing(m);
    try {
        m.last = SendResult();
        MessagePlan plan;
        build_plan(m, plan);
        if (composition_failed(m))
            return false; // refuse_composition said why
        const bool unopened = m.attachmentFailed; // nothing is written
        bool writeFailed = false;
        if (!unopened && stream_plan(m, plan, fd, writeFailed))
            return true;
        if (writeFailed)
            return note_failure(m, SendStatus::WriteFailed, std::string("cannot write the message: ") + std::strerror(errno));
        return note_failure(m, SendStatus::BadAttachment,
                    "attachment " + quote_for_error(m.failedAttachment) + " could not be read, so " +
                        (unopened ? "no message is written" : "the message written is incomplete"));
    } catch (...) {
        composition_out_of_memory(m);
        return false;
    }
}

bool CQelSmtpMail::CheckAccount() noexcept
{
    if (!m_impl)
        return false;
    try {
        return submit(*m_impl, false);
    } catch (...) {
        return fail_internal(*m_impl);
    }
}

bool CQelSmtpMail::DescribeServer(std::string& report) noexcept
{
    if (!m_impl)
        return false;
    try {
        report.clear();
        return submit(*m_impl, false, &report);
    } catch (...) {
        return fail_internal(*m_impl);
    }
}

bool CQelSmtpMail::RunServerQueue(const std::string& node) noexcept
{
    if (!m_impl)
        return false;
    try {
        return submit(*m_impl, false, nullptr, &node);
    } catch (...) {
        return fail_internal(*m_impl);
    }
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

// --- Attachment naming, the classic helpers.

void CQelSmtpMail::GetFileName(const std::string& path, std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl&) { file_name_of(path, name); });
}

void CQelSmtpMail::GetFileType(const std::string& path, std::string& extension) noexcept
{
    fill(m_impl, [&](MailImpl&) { extension_of(path, extension); });
}

int CQelSmtpMail::GetFileType(const std::string& extension) noexcept { return media_type_code(extension); }

void CQelSmtpMail::SetContentType(const std::string& extension) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.contentType = media_type_text(extension, m.fields.mediaTypesFile); });
}

void CQelSmtpMail::SetFileName(const std::string& name) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.fileName = encoded_word(m.fields.charset, name); });
}

std::size_t CQelSmtpMail::payload_source(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept
{
    return upload_read(buffer, size, count, stream);
}
