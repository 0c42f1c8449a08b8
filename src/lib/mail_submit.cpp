// How a mail object sends: see mail_submit.h.
#include "mail_submit.h"

#include "mail_compose.h"
#include "mail_connect.h"
#include "mail_report.h"
#include "message/dsn.h"
#include "message/message_scan.h"
#include "smtp/server_info.h"
#include "smtp/smtp_transport.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qelmail {

namespace {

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
    if (!(error = sending_fault(m)).empty() ||
        !(error = connect_request_error(m.connect, m.userName, m.TokenLogin())).empty())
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
    if (m.protocol == CQelSmtpMail::Protocol::Lmtp &&
        CQelSmtpMail::EffectiveTlsMode(m.tlsMode, m.port, m.protocol) != CQelSmtpMail::TlsMode::None)
        return fail(m, SendStatus::BadField,
                    "LMTP is spoken without TLS, for delivery on this machine or a trusted network: "
                    "set the TLS mode to none or auto");
    if (CQelSmtpMail::EffectiveTlsMode(m.tlsMode, m.port, m.protocol) == CQelSmtpMail::TlsMode::None &&
        !m.userName.empty())
        return fail(m, SendStatus::InsecureLogin, insecure_login_error(m.userName));
    return true;
}

SmtpJob job_of(const MailImpl& m)
{
    using TlsMode = CQelSmtpMail::TlsMode;
    SmtpJob job;
    job.account.host = m.host;
    job.account.port = m.port;
    const TlsMode mode = CQelSmtpMail::EffectiveTlsMode(m.tlsMode, m.port, m.protocol);
    job.account.lmtp = m.protocol == CQelSmtpMail::Protocol::Lmtp;
    job.account.tls = mode == TlsMode::Implicit ? TlsChoice::Implicit
                      : mode == TlsMode::None   ? TlsChoice::None
                                                : TlsChoice::StartTls;
    job.account.caFile = m.caFile;
    job.account.userName = m.userName;
    job.account.password = m.password;
    job.account.oauth2Token = m.oauth2Token;
    job.allowPartial = m.allowPartial;
    job.allowBinary = m.allowBinaryMime;
    job.lastOnConnection = m.lastOnConnection;
    job.endOfData = m.endOfDataNotice;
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

} // namespace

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

// Sends the delivery's source (or, for a check, only connects and logs in; with `report`, only
// connects and describes the server into it) and keeps what came of it.
// A token that looked good but was refused (revoked, or expired early): one new token from the
// source and one more login. Nothing of the message has been read yet. False when the source gave
// no new token (the failure is noted).
bool login_again_with_new_token(MailImpl& m, SmtpJob& job, SmtpOutcome& outcome)
{
    m.last.tokenRefused = outcome.failure.cause == FailureCause::LoginRefused && !job.account.oauth2Token.empty();
    if (!m.last.tokenRefused || !m.tokenSource)
        return true;
    if (!take_source_token(m, true))
        return false;
    wipe_secret(job.account.oauth2Token);
    job.account.oauth2Token = m.oauth2Token;
    outcome = smtp_submit(m.delivery.Get().session, job);
    m.last.tokenRefused = outcome.failure.cause == FailureCause::LoginRefused;
    return true;
}

// What the send left: its failure (naming an attachment that could not be read whole), each
// recipient's result, the size, and the server's words for a mail it took. True when it went.
bool record_outcome(MailImpl& m, MessageSource* message, SmtpOutcome& outcome)
{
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
    m.last.messageSize = message ? message->Size() : 0;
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

bool submit(MailImpl& m, bool sendMessage, std::string* report, const std::string* etrn)
{
    m.last = SendResult();
    if (!check_sendable(m, sendMessage))
        return false;
    if (etrn && !etrn_node_ok(*etrn))
        return fail(m, SendStatus::BadField,
                    "ETRN takes a domain, \"@domain\" or \"#queue\", not " + quote_for_error(*etrn));
    if (m.tokenSource && !m.userName.empty() && !take_source_token(m, false))
        return false;

    SmtpJob job = job_of(m);
    if (etrn)
        job.etrn = *etrn;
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
    if (!login_again_with_new_token(m, job, outcome))
        return false;
    return record_outcome(m, message, outcome);
}

// Sends `source` on the object's connection.
bool send_source(MailImpl& m, MessageSource& source)
{
    m.delivery.Get().source = &source;
    const bool ok = submit(m, true);
    m.delivery.Get().source = nullptr;
    return ok;
}

} // namespace qelmail
