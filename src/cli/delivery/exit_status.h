// Exit statuses (sysexits.h) and the one mapping from the outcome of a send to a status.
#ifndef QELMAIL_EXIT_STATUS_H
#define QELMAIL_EXIT_STATUS_H

#include "queue/queue.h"

#include "qelmail/QelSmtpMail.h"

namespace qelmail {

enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 64,       // bad options or a missing setting
    kExitDataErr = 65,     // a field check failed
    kExitNoInput = 66,     // an attachment, body or password file cannot be read
    kExitNoUser = 67,      // a local name that no alias and no mail domain resolves
    kExitUnavailable = 69, // no such host, TLS failed, the server refused
    kExitSoftware = 70,
    kExitOsErr = 71,       // the process cannot set itself up (not even /dev/null opens)
    kExitCantCreat = 73,   // the queue directory cannot be used
    kExitIoErr = 74,       // replies to an SMTP client (-bs) cannot be written
    kExitTempFail = 75,    // a 4xx reply, a timeout, a dropped or refused connection
    kExitProtocol = 76,    // the server does not speak SMTP
    kExitNoPerm = 77,      // the login was refused
};

int exit_status_of(const CQelSmtpMail& mail);
// The status of a failure of this kind (also one that no send made, such as an OAuth2 refresh's).
int exit_status_of(FailureKind kind);
// A queue flush: 69 when any entry failed for good, else 75 while entries remain, else 0.
int exit_status_of(const FlushResult& flush);

} // namespace qelmail

#endif
