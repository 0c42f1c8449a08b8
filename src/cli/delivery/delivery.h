// Getting a mail to its server, for the command line and sendmail mode alike: the connection
// settings, retries of temporary failures, the local queue when the server cannot take the mail
// yet, and the queue's flush and listing. These print the "qelmail: ..." lines and return the trouble
// met (delivery/trouble.h), which the program's entry point maps to its exit status.
#ifndef QELMAIL_DELIVERY_H
#define QELMAIL_DELIVERY_H

#include "delivery/trouble.h"
#include "delivery/spool.h"
#include "queue/queue.h"
#include "settings/settings.h"

#include "qelmail/QelSmtpMail.h"

#include <functional>
#include <string>

namespace qelmail {

// True when the mail object reports a failure itself with the classic lines: not with --quiet,
// --retry or --queue, where the program says one line per failed attempt and one for the outcome.
bool classic_diagnostics(const Settings& s);

// The server and login the settings send to, as a queue entry records them.
QueueRoute route_of(const Settings& s);

// The envelope of a mail made from the settings: the sender, To, Cc and Bcc, the account name.
QueueEnvelope envelope_of(const Settings& s);

// When s.queue is set, checks its directory and creates what is missing (prepare_queue_dir); done
// first, before anything else happens, a connection above all. None, or CannotCreate with the line printed.
Trouble prepare_queue(const Settings& s);

// Sends the mail (SendMail: composed, or the one held in `spool`; server and login already set),
// tries again on a temporary failure up to s.retry times (1 s, 2 s, 4 s ... apart, each a fresh
// connection with the same bytes), and when it still fails temporarily and s.queue is set, queues
// the message with `envelope` (the spool's entry moved into the queue) and says "queued as ID". None when sent or queued.
// `objectReports`: the mail object's diagnostics are on, so it reports the final failure
// itself; otherwise that failure is one line printed here. Retried attempts are one line each
// (not with --quiet) either way, and need the object's diagnostics off to be only that.
// `outcome`, when given, is filled with what happened, for a caller that reports it further (an
// SMTP client of -bs).
struct DeliveryOutcome {
    Trouble trouble = Trouble::None;
    std::string queueId;                            // queued as this, or empty
    std::string reason;                             // the failure's line, or empty when sent
    long smtpCode = 0;                              // the server's last reply code, 0 for none
    std::vector<CQelSmtpMail::RefusedRecipient> refused; // sent, but not to these
    std::vector<std::string> queuedFor; // of those, the ones an entry of their own holds (refused for now)
};
Trouble send_or_queue(CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope, bool objectReports,
                      DeliveryOutcome* outcome = nullptr, Spool* spool = nullptr);

// With --retry or --queue: opens the spool (the queue's entry when a queue is set) for the mail,
// whose first attempt sends its composition; send_or_queue composes it into the spool only when a
// retry or the queue needs it. None, or CannotCreate with the line printed.
Trouble spool_composed(CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope, Spool& spool);

// --list-queue: one line per waiting entry on standard output, nothing else. None, or CannotCreate.
Trouble list_queue_command(const Settings& s);

// The settings in force for an account name: what load_settings gives with that account.
using SettingsForAccount = std::function<Problem(const std::string& account, Settings& settings)>;

// --flush-queue (s.due: only the entries that are due). Each entry goes out with `s`, or, when it
// was queued under an account other than s.account, with settingsFor(that account). None when the
// queue is empty afterwards, Unavailable when any entry failed for good, else Temporary;
// CannotCreate when the directory cannot be used.
Trouble flush_queue_command(const Settings& s, const SettingsForAccount& settingsFor);

} // namespace qelmail

#endif
