#include "delivery/exit_status.h"

namespace qelmail {

int exit_status_of(const CQelSmtpMail& mail)
{
    using Status = CQelSmtpMail::SendStatus;
    switch (mail.GetSendStatus()) {
    case Status::Ok: return kExitOk;
    case Status::BadField:
    case Status::TooLarge: return kExitDataErr;
    case Status::BadAttachment: return kExitNoInput;
    case Status::InsecureLogin:
    case Status::Incomplete: return kExitUsage;
    case Status::NoHandle:
    case Status::WriteFailed:
    case Status::ComposeFailed:
    case Status::InternalError: return kExitSoftware;
    case Status::TransferFailed: break;
    }
    return exit_status_of(mail.GetFailureKind());
}

int exit_status_of(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return kExitOk;
    case FailureKind::Temporary: return kExitTempFail;
    case FailureKind::LoginRefused: return kExitNoPerm;
    case FailureKind::Local: return kExitUsage;
    case FailureKind::Protocol: return kExitProtocol;
    case FailureKind::Permanent: break;
    }
    return kExitUnavailable;
}

int exit_status_of(const FlushResult& flush)
{
    if (flush.failed > 0)
        return kExitUnavailable;
    return flush.remaining > 0 ? kExitTempFail : kExitOk;
}

} // namespace qelmail
