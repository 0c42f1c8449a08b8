// The failure value and the recipient results of a mail object's last send.
#include "send_result.h"

#include "smtp/reply_codes.h"
#include "smtp/smtp_failure.h"

#include <utility>

namespace qelmail {

namespace {

using SendStatus = CQelSmtpMail::SendStatus;

SendStatus status_of(FailureCause cause)
{
    switch (cause) {
    case FailureCause::None: return SendStatus::Ok;
    case FailureCause::Setup: return SendStatus::NoHandle;
    case FailureCause::TooLarge: return SendStatus::TooLarge;
    case FailureCause::SourceFailed: return SendStatus::BadAttachment;
    case FailureCause::LineTooLong: return SendStatus::BadField;
    default: return SendStatus::TransferFailed;
    }
}

// The session's stage, with the TLS part of the connection told apart by what failed.
FailureStage stage_of(const SmtpFailure& f)
{
    switch (f.stage) {
    case SmtpStage::None: return FailureStage::None;
    case SmtpStage::Connect: break;
    case SmtpStage::Auth: return FailureStage::Login;
    case SmtpStage::Envelope: return FailureStage::Envelope;
    case SmtpStage::Data: return FailureStage::Data;
    case SmtpStage::EndOfData: return FailureStage::EndOfData;
    }
    switch (f.cause) {
    case FailureCause::Tls:
    case FailureCause::Certificate:
    case FailureCause::NoStartTls:
    case FailureCause::PlainTextReply:
    case FailureCause::PinMismatch:
    case FailureCause::CertificateRefused: return FailureStage::Tls;
    default: return FailureStage::Connect;
    }
}

} // namespace

void set_local_failure(CQelSmtpMail::Failure& f, SendStatus status, std::string_view text) noexcept
{
    f.status = status;
    f.kind = FailureKind::Local;
    f.cause = FailureCause::None;
    f.stage = FailureStage::None;
    f.code = 0;
    f.curlCode = 0;
    f.temporary = false;
    f.enhanced.clear();
    try {
        f.text.assign(text.data(), text.size());
    } catch (...) {
        f.text.clear();
    }
}

CQelSmtpMail::Failure failure_of(const SmtpFailure& f, std::string& text)
{
    CQelSmtpMail::Failure failure;
    if (f.ok())
        return failure;
    failure.status = status_of(f.cause);
    failure.kind = f.kind;
    failure.cause = f.cause;
    failure.stage = stage_of(f);
    failure.code = f.smtpCode;
    failure.enhanced = enhanced_code_of_line(f.reply);
    failure.curlCode = f.curlCode;
    failure.text = std::move(text);
    failure.temporary = f.kind == FailureKind::Temporary;
    return failure;
}

std::vector<CQelSmtpMail::RefusedRecipient> refused_of(const std::vector<CQelSmtpMail::RecipientResult>& results)
{
    std::vector<CQelSmtpMail::RefusedRecipient> refused;
    for (const CQelSmtpMail::RecipientResult& r : results)
        if ((r.code != 0 || r.temporary) && !r.accepted) // code 0 and temporary: its answer never came
            refused.emplace_back(r.address, reply_line_of(r));
    return refused;
}

} // namespace qelmail
