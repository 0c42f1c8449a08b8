// The façade of CQelSmtpMail: the setters fill the parsed model (message/mail_fields), CreatMessage
// and SendMail orchestrate the composer (message/composer) and the SMTP transport (smtp/), and the
// getters read what came of it. Everything the object holds is a MailImpl (mail_impl.h); no
// exception leaves a member function.
#include "qelmail/QelSmtpMail.h"

#include "internal.h"
#include "mail_connect.h"
#include "mail_impl.h"
#include "mail_report.h"
#include "message/composer.h"
#include "message/dkim_plan.h"
#include "message/dsn.h"
#include "message/huge_pages.h"
#include "message/media_types.h"
#include "message/message_scan.h"
#include "message/message_plan.h"
#include "smtp/server_info.h"
#include "smtp/smtp_transport.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string_view>
#include <type_traits>
#include <utility>

using namespace qelmail;

namespace {

using SendStatus = CQelSmtpMail::SendStatus;

const char kFillOutOfMemory[] = "memory ran out while the mail was being filled, so it is not sent";
const char kComposeOutOfMemory[] = "memory ran out while the message was being composed, so it is not sent";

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

// A step that may allocate, run by a member function that must not throw: memory running out marks
// the object (the next send reports it) instead of leaving the class as an exception.
template <class Step>
void fill(MailImpl* m, Step&& step) noexcept
{
    if (!m)
        return;
    try {
        step(*m);
    } catch (...) {
        m->outOfMemory = true;
    }
}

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

bool composition_failed(const MailImpl& m) { return m.composition.status != SendStatus::Ok; }

void forget_composition(MailImpl& m) noexcept
{
    m.attachmentFailed = false;
    m.composition = CQelSmtpMail::Failure();
    m.failedAttachment.clear();
}

void start_composing(MailImpl& m) noexcept
{
    m.rawMessage = false;
    forget_composition(m);
}

// Memory ran out while composing: the composition is refused, and so is the send that needs it.
void composition_out_of_memory(MailImpl& m) noexcept
{
    set_local_failure(m.composition, SendStatus::InternalError, kComposeOutOfMemory);
    set_local_failure(m.last.failure, SendStatus::InternalError, kComposeOutOfMemory);
}

void note_unreadable(MailImpl& m, const std::string& path)
{
    if (m.diagnostics)
        report_unreadable(path);
    if (!m.attachmentFailed)
        m.failedAttachment = path;
    m.attachmentFailed = true;
}

// Leaves no message behind: what the class hands out is whole and checked, or empty.
void refuse_composition(MailImpl& m, SendStatus status, const std::string& text)
{
    std::string().swap(m.message);
    set_local_failure(m.composition, status, text);
    m.last.failure = m.composition;
}

// Composes the model into `plan`, held to the size limit. Composition makes the safety checks
// itself: no public path composes an injected message.
// With DKIM on, the composed plan is signed: the body hash in a pass over the plan, the field in
// front of it.
void sign_plan(MailImpl& m, MessagePlan& plan)
{
    std::string path, error;
    switch (dkim_sign_plan(m.dkim, *m.dkimKey, plan, path, error)) {
    case DkimPlanResult::Signed:
        return;
    case DkimPlanResult::Unreadable:
        note_unreadable(m, path);
        return;
    case DkimPlanResult::TooLarge:
        plan.Clear();
        return refuse_composition(m, SendStatus::TooLarge, size_limit_error(m.maxMessageSize));
    case DkimPlanResult::Failed:
        plan.Clear();
        return refuse_composition(m, SendStatus::ComposeFailed, error);
    }
}

void build_plan(MailImpl& m, MessagePlan& plan)
{
    plan.SetLimit(m.maxMessageSize);
    if (!m.dkimError.empty())
        return refuse_composition(m, SendStatus::BadField, m.dkimError);
    const Composition c = compose(m.fields, MessagePolicy(), plan, [&m](const std::string& path) { note_unreadable(m, path); });
    m.messageId = c.status == Composition::Status::Ok ? c.messageId : std::string();
    if (c.status == Composition::Status::Ok) {
        if (m.dkimKey && !m.attachmentFailed)
            sign_plan(m, plan);
        return;
    }
    plan.Clear();
    refuse_composition(m, c.status == Composition::Status::BadField   ? SendStatus::BadField
                          : c.status == Composition::Status::TooLarge ? SendStatus::TooLarge
                                                                      : SendStatus::ComposeFailed,
                       c.error);
}

// The buffer for the whole message, of the size the plan measured. The previous message's buffer
// is kept when it is large enough and at most twice the size needed: a fresh buffer costs a page
// fault and a zeroed page for every page written. Otherwise it is released before the new one is
// allocated.
void reserve_message(std::string& message, std::size_t expected)
{
    if (message.capacity() >= expected && message.capacity() / 2 <= expected) {
        message.clear();
    } else {
        std::string().swap(message);
        message.reserve(expected);
        advise_huge_pages(&message[0], message.capacity());
    }
}

// A failure before any connection, kept for the getters; `fail` also says it with the diagnostics on.
bool note_failure(MailImpl& m, SendStatus status, std::string_view text) noexcept
{
    set_local_failure(m.last.failure, status, text);
    return false;
}

bool fail(MailImpl& m, SendStatus status, std::string_view text) noexcept
{
    note_failure(m, status, text);
    if (m.diagnostics)
        report_failure(m.last.failure.text);
    return false;
}

bool fail_internal(MailImpl& m) noexcept { return fail(m, SendStatus::InternalError, "memory ran out while the mail was being sent"); }

// Asks the token source for a token (a new one after a refusal); false with the failure it gave.
bool take_source_token(MailImpl& m, bool refused)
{
    CQelSmtpMail::OAuth2TokenRequest request;
    SecretWiper wiper(request.token);
    request.refused = refused;
    request.token = m.oauth2Token;
    try {
        m.tokenSource(request);
    } catch (...) {
        request.failure = FailureKind::Local;
        request.reason = "the OAuth2 token source failed";
    }
    std::string problem;
    if (request.failure == FailureKind::None && request.token.empty())
        problem = "the OAuth2 token source gave no token";
    else if (request.failure == FailureKind::None && !(problem = secret_problem(request.token)).empty())
        problem = "the OAuth2 token " + problem;
    if (!problem.empty()) {
        request.failure = FailureKind::Local;
        request.reason = problem;
    }
    if (request.failure != FailureKind::None) {
        fail(m, SendStatus::TransferFailed, request.reason.empty() ? "no OAuth2 token" : request.reason);
        m.last.failure.kind = request.failure;
        m.last.failure.temporary = request.failure == FailureKind::Temporary;
        return false;
    }
    if (request.token != m.oauth2Token) {
        wipe_secret(m.oauth2Token);
        m.oauth2Token = request.token;
    }
    return true;
}

// Everything that is refused before a connection is made, in the order it is checked.
bool check_sendable(MailImpl& m, bool sendMessage)
{
    std::string error;
    if (m.outOfMemory)
        return fail(m, SendStatus::InternalError, kFillOutOfMemory);
    if (sendMessage && m.composition.status == SendStatus::InternalError)
        return fail(m, SendStatus::InternalError, kComposeOutOfMemory);
    if (!(error = validate(m.fields, ServerFields{m.host, m.port}, Rules::Sending)).empty() ||
        !(error = connect_request_error(m.connect, m.userName, !m.oauth2Token.empty())).empty())
        return fail(m, SendStatus::BadField, error);
    if (sendMessage && m.attachmentFailed)
        return fail(m, SendStatus::BadAttachment,
                    "attachment " + quote_for_error(m.failedAttachment) + " could not be read, so the mail is not sent");
    if (sendMessage && m.composition.status != SendStatus::Ok)
        return fail(m, m.composition.status, m.composition.text);
    if (sendMessage && m.rawMessage && m.message.size() > m.maxMessageSize)
        return fail(m, SendStatus::TooLarge, size_limit_error(m.maxMessageSize));
    for (const std::string* secret : {&m.password, &m.oauth2Token})
        if (!(error = secret_problem(*secret)).empty())
            return fail(m, SendStatus::BadField,
                        std::string(secret == &m.password ? "the password " : "the OAuth2 token ") + error);
    if (m.host.empty())
        return fail(m, SendStatus::Incomplete, "no SMTP server host is set");
    if (sendMessage && m.fields.sender.text.empty())
        return fail(m, SendStatus::Incomplete, "the mail has no sender address");
    if (sendMessage && envelope_recipients(m.fields).empty())
        return fail(m, SendStatus::Incomplete, "the mail has no recipients");
    if (m.tlsMode == CQelSmtpMail::TlsMode::None && !m.userName.empty())
        return fail(m, SendStatus::InsecureLogin, insecure_login_error(m.userName));
    return true;
}

SmtpJob job_of(const MailImpl& m)
{
    using TlsMode = CQelSmtpMail::TlsMode;
    SmtpJob job;
    job.account.host = m.host;
    job.account.port = m.port;
    const TlsMode mode = CQelSmtpMail::EffectiveTlsMode(m.tlsMode, m.port);
    job.account.tls = mode == TlsMode::Implicit ? TlsChoice::Implicit
                      : mode == TlsMode::None   ? TlsChoice::None
                                                : TlsChoice::StartTls;
    job.account.caFile = m.caFile;
    job.account.userName = m.userName;
    job.account.password = m.password;
    job.account.oauth2Token = m.oauth2Token;
    job.allowPartial = m.allowPartial;
    job.lastOnConnection = m.lastOnConnection;
    job.dsn = dsn_request(m.fields.dsnNotify, m.fields.dsnReturn, m.fields.envelopeId);
    job.account.timeout = m.timeout;
    job.account.connect = connect_options_of(m.connect);
    job.account.authMechanism = auth_mechanism_of(m.connect);
    if (m.trace)
        job.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return job;
}

// The envelope carries the addr-specs alone (RFC 5321 section 4.1.2): never a display name, and
// nothing that could pass for an ESMTP parameter. A UTF-8 local part can go only to a server that
// announces SMTPUTF8 (RFC 6531): the first one is named in the job.
void fill_envelope(SmtpJob& job, const MailFields& f)
{
    const std::vector<Mailbox> recipients = envelope_recipients(f);
    if (f.sender.parsed) {
        job.sender = envelope_address(f.sender.mailbox);
        if (needs_smtputf8(f.sender.mailbox))
            job.smtpUtf8Address = addr_spec(f.sender.mailbox);
    }
    for (const Mailbox& r : recipients)
        job.recipients.push_back(envelope_address(r));
    for (std::size_t i = 0; i < recipients.size() && job.smtpUtf8Address.empty(); ++i)
        if (needs_smtputf8(recipients[i]))
            job.smtpUtf8Address = addr_spec(recipients[i]);
}

// Sends the delivery's source (or, for a check, only connects and logs in; with `report`, only
// connects and describes the server into it) and keeps what came of it.
bool submit(MailImpl& m, bool sendMessage, std::string* report = nullptr)
{
    m.last = SendResult();
    if (!check_sendable(m, sendMessage))
        return false;
    if (m.tokenSource && !m.userName.empty() && !take_source_token(m, false))
        return false;

    SmtpJob job = job_of(m);
    SecretWiper password(job.account.password), token(job.account.oauth2Token);
    ConnectSecretsWiper connectSecrets{job.account.connect};
    if (report)
        prepare_description(job, *report);
    MessageSource* message = sendMessage ? m.delivery.Get().source : nullptr;
    if (sendMessage)
        fill_envelope(job, m.fields);
    job.message = message;
    ProgressLine progress;
    if (message && m.progress && message->Size() > (1u << 20) && isatty(STDERR_FILENO)) {
        job.progress = [&progress](long long sent, long long total) { progress.Show(sent, total); };
        job.progressDone = [] { ProgressLine::Clear(); };
    }
    SmtpOutcome outcome = smtp_submit(m.delivery.Get().session, job);
    // A token that looked good but was refused (revoked, or expired early): one new token from the
    // source and one more login. Nothing of the message has been read yet.
    m.last.tokenRefused = outcome.failure.cause == FailureCause::LoginRefused && !job.account.oauth2Token.empty();
    if (m.last.tokenRefused && m.tokenSource) {
        if (!take_source_token(m, true))
            return false;
        wipe_secret(job.account.oauth2Token);
        job.account.oauth2Token = m.oauth2Token;
        outcome = smtp_submit(m.delivery.Get().session, job);
        m.last.tokenRefused = outcome.failure.cause == FailureCause::LoginRefused;
    }
    const std::string failedPart =
        message && outcome.failure.cause == FailureCause::SourceFailed ? message->FailedPart() : "";
    if (!failedPart.empty()) {
        // An attachment failed while it was read for the upload; the transfer was dropped.
        m.failedAttachment = failedPart;
        outcome.text = "attachment " + quote_for_error(failedPart) + " could not be sent whole (" + outcome.text +
                       "), so the transfer was dropped and nothing was delivered";
    }
    m.last.failure = failure_of(outcome.failure, outcome.text); // after a delivery: no allocation
    m.last.recipients = std::move(outcome.recipients);
    if (outcome.ok()) {
        if (message) {
            // Only for telling: a copy that cannot be made leaves it empty, and the mail is sent.
            try {
                m.last.serverReply = m.delivery.Get().session.TakenReply();
            } catch (...) {
                m.last.serverReply.clear();
            }
        }
        return true;
    }
    if (m.diagnostics)
        report_transfer_failure(outcome);
    return false;
}

// Sends `source` on the object's connection.
bool send_source(MailImpl& m, MessageSource& source)
{
    m.delivery.Get().source = &source;
    const bool ok = submit(m, true);
    m.delivery.Get().source = nullptr;
    return ok;
}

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
    static_assert(std::is_nothrow_move_assignable_v<MailFields>);
    MailFields fresh;
    fresh.charset.swap(m.fields.charset);
    fresh.mailer.swap(m.fields.mailer);
    fresh.mediaTypesFile.swap(m.fields.mediaTypesFile);
    fresh.standardHeaders = m.fields.standardHeaders;
    fresh.standardHeadersGiven = m.fields.standardHeadersGiven;
    fresh.modern = m.fields.modern;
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
    if (m_impl)
        m_impl->fields.modern = on;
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

// --- Delivery settings.

CQelSmtpMail::TlsMode CQelSmtpMail::EffectiveTlsMode(TlsMode mode, const std::string& port) noexcept
{
    if (mode != TlsMode::Auto)
        return mode;
    return port == kImplicitTlsPort ? TlsMode::Implicit : TlsMode::StartTls;
}

void CQelSmtpMail::SetTlsMode(TlsMode mode) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.tlsMode = mode; });
}
void CQelSmtpMail::SetCaFile(const std::string& path) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.caFile = path; });
}
void CQelSmtpMail::SetTrace(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.trace = on; });
}
void CQelSmtpMail::SetTimeout(long seconds) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.timeout = seconds; });
}
void CQelSmtpMail::SetOAuth2Token(const std::string& token) noexcept
{
    fill(m_impl, [&](MailImpl& m) {
        wipe_secret(m.oauth2Token);
        m.oauth2Token = token;
    });
}
void CQelSmtpMail::SetOAuth2TokenSource(OAuth2TokenSource source) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.tokenSource = std::move(source); });
}
void CQelSmtpMail::SetProgress(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.progress = on; });
}
void CQelSmtpMail::SetDiagnostics(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.diagnostics = on; });
}
void CQelSmtpMail::SetAllowPartialDelivery(bool on) noexcept
{
    fill(m_impl, [&](MailImpl& m) { m.allowPartial = on; });
}

// --- Checks.

bool CQelSmtpMail::CheckFields(std::string& error) const noexcept
{
    if (!m_impl)
        return checked(error, [] { return std::string(kFillOutOfMemory); });
    return checked(error, [&] {
        const std::string fault = validate(m_impl->fields, ServerFields{m_impl->host, m_impl->port}, Rules::Sending);
        return !fault.empty()              ? fault
               : !m_impl->dkimError.empty() ? m_impl->dkimError
                                            : connect_request_error(m_impl->connect, m_impl->userName,
                                                                    !m_impl->oauth2Token.empty());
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

namespace {

// The held message a regular file's bytes from its position make, with the 8-bit bytes of its body
// learnt a block at a time. False with `error` when it is no such file or cannot be read.
bool held_from(int fd, HeldMessage& held, std::string& error)
{
    struct stat st;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) != 0 || at < 0 || !S_ISREG(st.st_mode)) {
        error = "the message to send is no regular file";
        return false;
    }
    held = HeldMessage{fd, static_cast<std::uint64_t>(at), st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0, false};
    MessageScan scan(0);
    if (!scan_file(held, scan)) {
        error = errno ? std::string("the message to send cannot be read: ") + std::strerror(errno)
                      : "the message to send is shorter than it was";
        return false;
    }
    held.eightBit = scan.EightBit();
    return true;
}

} // namespace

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

// The implementation of a mail object, for the internal entry points below. The class is
// standard-layout with the pointer as its only data member, so the object and that member are
// pointer-interconvertible (C++17 [basic.compound]): the public header needs no friend for this.
static_assert(std::is_standard_layout_v<CQelSmtpMail> && sizeof(CQelSmtpMail) == sizeof(MailImpl*));
static MailImpl* impl_of(CQelSmtpMail& mail) noexcept { return *reinterpret_cast<MailImpl**>(&mail); }

namespace {

// Streams `source` to `fd` (from its position), so memory stays that of a send at any size. False
// when the source fails (`why` says why) or a write fails (`writeFailed` set, errno saying why).
bool stream_source(MessageSource& source, int fd, bool& writeFailed, std::string& why)
{
    writeFailed = false;
    const char* data = nullptr;
    std::size_t size = 0;
    // Small pieces (headers, part boundaries, small attachments) are gathered and written
    // together: a thousand small attachments take a few writes, not two thousand.
    constexpr std::size_t kGather = std::size_t(1) << 18;
    std::string gathered;
    const auto flush = [&]() {
        const bool written = gathered.empty() || write_fully(fd, gathered.data(), gathered.size());
        gathered.clear();
        return written;
    };
    bool ok = true;
    while ((ok = source.NextChunk(data, size, why)) && size > 0) {
        if (gathered.size() + size <= kGather) {
            if (gathered.empty())
                gathered.reserve(kGather);
            gathered.append(data, size);
            continue;
        }
        if (!flush() || (size >= kGather && !write_fully(fd, data, size))) {
            writeFailed = true;
            return false;
        }
        if (size < kGather)
            gathered.append(data, size);
    }
    if (!flush()) {
        writeFailed = true;
        return false;
    }
    return ok;
}

// The plan streamed to `fd` a block at a time (each attachment read and encoded as it goes). False
// when a file piece fails (noted as unreadable) or a write fails (`writeFailed` set).
bool stream_plan(MailImpl& m, const MessagePlan& plan, int fd, bool& writeFailed)
{
    PlanSource source(plan);
    std::string why;
    if (stream_source(source, fd, writeFailed, why))
        return true;
    if (!writeFailed)
        note_unreadable(m, source.FailedPart());
    return false;
}

// The plan of a mail whose first attempt did not do, composed again into its spool file at
// `offset`, checked to begin with the very bytes that attempt took. False with `error` set.
bool compose_again(const Spooling& spooling, std::string& error)
{
    if (::lseek(spooling.fd, static_cast<off_t>(spooling.offset), SEEK_SET) < 0) {
        error = std::string("cannot use the spool file: ") + std::strerror(errno);
        return false;
    }
    PlanSource source(spooling.plan);
    DigestSource again(source, spooling.taken.bytes);
    bool writeFailed = false;
    std::string why;
    if (!stream_source(again, spooling.fd, writeFailed, why)) {
        error = writeFailed ? std::string("cannot write the message to its spool file: ") + std::strerror(errno)
                            : "attachment " + quote_for_error(source.FailedPart()) +
                                  " could not be read again for the spool file: " + why;
        return false;
    }
    if (again.Digest() != spooling.taken) {
        error = "the message came out different when it was composed again for its spool file (an attachment "
                "changed after the first attempt), so it is neither sent again nor queued";
        return false;
    }
    return true;
}

} // namespace

bool MailInternals::SpoolWhileSending(CQelSmtpMail& mail, int fd, std::string& error) noexcept
{
    error.clear();
    MailImpl* m = impl_of(mail);
    if (!m)
        return true; // an object without state sends nothing, and says so
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        error = std::string("cannot use the spool file: ") + std::strerror(errno);
        return false;
    }
    try {
        m->spooling.state.reset(new Spooling);
    } catch (...) {
        error = "memory ran out while the spool file was being prepared";
        return false;
    }
    m->spooling.state->fd = fd;
    m->spooling.state->offset = static_cast<std::uint64_t>(start);
    return true;
}

bool MailInternals::FinishSpool(CQelSmtpMail& mail, bool rest, HeldMessage& held, std::string& error) noexcept
{
    error.clear();
    held = HeldMessage();
    MailImpl* m = impl_of(mail);
    if (!m || !m->spooling.state)
        return false;
    const std::unique_ptr<Spooling> spooling = std::move(m->spooling.state);
    if (!spooling->sent || composition_failed(*m) || m->attachmentFailed)
        return false; // no message was composed: SendMail said why
    held.size = spooling->plan.Size();
    held.eightBit = spooling->plan.EightBit();
    if (!rest)
        return false;
    try {
        if (!compose_again(*spooling, error))
            return false;
    } catch (...) {
        error = "memory ran out while the message was being written to its spool file";
        return false;
    }
    held.fd = spooling->fd;
    held.offset = spooling->offset;
    return true;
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

void CQelSmtpMail::SetLastOnConnection(bool on) noexcept
{
    if (m_impl)
        m_impl->lastOnConnection = on;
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
