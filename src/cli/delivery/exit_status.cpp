// The one map from the program's troubles to its exit statuses, and the trouble of a send.
#include "delivery/exit_status.h"

namespace qelmail {

namespace {

// sysexits.h
enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 64,
    kExitDataErr = 65,
    kExitNoInput = 66,
    kExitNoUser = 67,
    kExitUnavailable = 69,
    kExitSoftware = 70,
    kExitOsErr = 71,
    kExitCantCreat = 73,
    kExitIoErr = 74,
    kExitTempFail = 75,
    kExitProtocol = 76,
    kExitNoPerm = 77,
};

} // namespace

int exit_status_of(Trouble trouble)
{
    switch (trouble) {
    case Trouble::None: return kExitOk;
    case Trouble::Usage: return kExitUsage;
    case Trouble::BadData: return kExitDataErr;
    case Trouble::NoInput: return kExitNoInput;
    case Trouble::NoUser: return kExitNoUser;
    case Trouble::Unavailable: return kExitUnavailable;
    case Trouble::Internal: return kExitSoftware;
    case Trouble::System: return kExitOsErr;
    case Trouble::CannotCreate: return kExitCantCreat;
    case Trouble::Io: return kExitIoErr;
    case Trouble::Temporary: return kExitTempFail;
    case Trouble::Protocol: return kExitProtocol;
    case Trouble::LoginRefused: return kExitNoPerm;
    }
    return kExitSoftware;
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
