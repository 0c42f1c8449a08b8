// The one map from the program's troubles to its exit statuses, and the trouble of a send.
#include "delivery/exit_status.h"

#include <sysexits.h>

namespace qelmail {

int exit_status_of(Trouble trouble)
{
    switch (trouble) {
    case Trouble::None: return EX_OK;
    case Trouble::Usage: return EX_USAGE;
    case Trouble::BadData: return EX_DATAERR;
    case Trouble::NoInput: return EX_NOINPUT;
    case Trouble::NoUser: return EX_NOUSER;
    case Trouble::Unavailable: return EX_UNAVAILABLE;
    case Trouble::Internal: return EX_SOFTWARE;
    case Trouble::System: return EX_OSERR;
    case Trouble::CannotCreate: return EX_CANTCREAT;
    case Trouble::Io: return EX_IOERR;
    case Trouble::Temporary: return EX_TEMPFAIL;
    case Trouble::Protocol: return EX_PROTOCOL;
    case Trouble::LoginRefused: return EX_NOPERM;
    }
    return EX_SOFTWARE;
}

Trouble trouble_of(const CQelSmtpMail& mail)
{
    using Status = CQelSmtpMail::SendStatus;
    switch (mail.GetSendStatus()) {
    case Status::Ok: return Trouble::None;
    case Status::BadField:
    case Status::TooLarge: return Trouble::BadData;
    case Status::BadAttachment: return Trouble::NoInput;
    case Status::InsecureLogin:
    case Status::Incomplete: return Trouble::Usage;
    case Status::NoHandle:
    case Status::ComposeFailed:
    case Status::WriteFailed:
    case Status::InternalError: return Trouble::Internal;
    case Status::TransferFailed: break;
    }
    return trouble_of(mail.GetFailureKind());
}

Trouble trouble_of(FailureKind kind)
{
    switch (kind) {
    case FailureKind::None: return Trouble::None;
    case FailureKind::Temporary: return Trouble::Temporary;
    case FailureKind::LoginRefused: return Trouble::LoginRefused;
    case FailureKind::Local: return Trouble::Usage;
    case FailureKind::Protocol: return Trouble::Protocol;
    case FailureKind::Permanent: break;
    }
    return Trouble::Unavailable;
}

Trouble trouble_of(const FlushResult& flush)
{
    if (flush.failed > 0)
        return Trouble::Unavailable;
    return flush.remaining > 0 ? Trouble::Temporary : Trouble::None;
}

} // namespace qelmail
