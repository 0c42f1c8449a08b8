// Sendmail mode, as mail programs call their sendmail: entered when the program runs under the name
// "sendmail" or with "--sendmail" as its first argument.
#ifndef QELMAIL_SENDMAIL_MODE_H
#define QELMAIL_SENDMAIL_MODE_H

#include "delivery/trouble.h"
#include "delivery/delivery.h"
#include "sendmail/message_spool.h"
#include "sendmail/sendmail.h"
#include "settings/settings.h"

namespace qelmail {

// The basename of argv[0] is "sendmail", or argv[1] is "--sendmail".
bool is_sendmail_invocation(int argc, char** argv);

// Reads the message from standard input and sends it as it stands with the account of the usual
// settings (qelmail's own options before the recipients, the environment, the accounts file), with
// their retries and queue; or, for -bp and -q, lists or flushes that queue. Returns the trouble
// met (the program's exit status): None only when the server accepted the mail or it was queued; otherwise one "qelmail: ..."
// line is on standard error (with --retry, one more per failed attempt). Nothing is ever written to
// standard output but --help, --version and the -bp listing.
Trouble run_sendmail_mode(int argc, char** argv);

// Sends one prepared message through the account of `s`, with its retries and queue, as sendmail
// mode does (the failure's line on standard error); `outcome`, when given, says what happened.
// Without --account, the accounts file's section whose from matches the addr-spec `sender` (from -f,
// or the message's From line) replaces `s`, loaded with the `options` layer; the default section
// otherwise. An account whose from is a pattern ("*@example.org") sends from `sender` itself, and
// refuses (64) a sender that does not match it.
Problem choose_account(const Layer& options, const std::string& sender, Settings& s);

// `body`, when given, is the rest of standard input: it follows prepared.message, streamed.
Trouble deliver_prepared(const Settings& s, PreparedMessage& prepared, const SendmailRequest& r,
                         DeliveryOutcome* outcome = nullptr, BodyInput* body = nullptr);

} // namespace qelmail

#endif
