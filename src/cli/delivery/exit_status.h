// The program's failures as values (Trouble), and the one map from them to an exit status.
#ifndef QELMAIL_EXIT_STATUS_H
#define QELMAIL_EXIT_STATUS_H

#include "delivery/trouble.h"
#include "queue/queue.h"

#include "qelmail/QelSmtpMail.h"

namespace qelmail {

// The one map from a trouble to the program's exit status.
int exit_status_of(Trouble trouble);

// The trouble of a failed send (None after success), of a failure of this kind (also one that no
// send made, such as an OAuth2 refresh's), and of a queue flush (Unavailable when any entry
// failed for good, else Temporary while entries remain, else None).
Trouble trouble_of(const CQelSmtpMail& mail);
Trouble trouble_of(FailureKind kind);
Trouble trouble_of(const FlushResult& flush);

} // namespace qelmail

#endif
