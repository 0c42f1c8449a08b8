#include "delivery/delivery.h"

#include "settings/account.h"
#include "delivery/exit_status.h"
#include "delivery/log.h"
#include "settings/tls_mode.h"
#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"
#include "delivery/failure_line.h"
#include "delivery/mail_from_settings.h"
#include "delivery/retry.h"
#include "queue/signal_hold.h"
#include "sendmail/sendmail.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

namespace qelmail {

namespace {

void say(const std::string& line)
{
    std::fprintf(stderr, "qelmail: %s\n", line.c_str());
}

// A recipient the server refused: its reply as one line, and whether it was refused only for now
// (the library's verdict, RecipientResult::temporary).
struct Refusal {
    std::string address, reply;
    bool forNow;
};

// The refused recipients of the last send, in the order asked: GetRefusedRecipients() holds the
// refused ones of GetRecipientResults(), in the same order.
std::vector<Refusal> refusals_of(const CQelSmtpMail& mail)
{
    std::vector<Refusal> refusals;
    const std::vector<CQelSmtpMail::RefusedRecipient> lines = mail.GetRefusedRecipients();
    for (const CQelSmtpMail::RecipientResult& r : mail.GetRecipientResults())
        if (!r.accepted && (r.code != 0 || r.temporary) && refusals.size() < lines.size())
            refusals.push_back({r.address, lines[refusals.size()].second, r.temporary});
    return refusals;
}

// The recipients a partly delivered mail did not reach, with the server's replies, for the log.
std::string refused_text(const std::vector<Refusal>& refusals)
{
    std::string text;
    for (const Refusal& r : refusals)
        text += (text.empty() ? "not delivered to " : "; not delivered to ") + r.address + ": " + r.reply;
    return text;
}

std::string route_text(const QueueRoute& r)
{
    return (r.user.empty() ? "no login" : "login " + quote_for_error(r.user)) + " at " + r.host + ":" + r.port + " (" +
           (r.tls == CQelSmtpMail::TlsMode::None ? "no TLS" : tls_mode_name(r.tls)) + ")";
}

// Whether the flush may send `entry` with settings `s`, and if not the one line that says why. An
// entry goes only to the server and with the login it was queued for: settings of the flush that
// point elsewhere (an option, QELMAIL_HOST, another account's section) would hand the account's
// secret, or the mail, to someone else. An entry written before routes were kept is sent only
// when the accounts file alone names its server and login, as it did when it was queued.
bool route_allows(const QueueEntry& entry, const Settings& s, std::string& why)
{
    const QueueRoute& queued = entry.envelope.route;
    if (!queued.Known()) {
        if (!s.routeGiven)
            return true;
        why = entry.id + " stays queued: it was queued without a record of its server and login, so it goes only "
              "where its account's section of the accounts file alone sends it (no --host, --port, --tls, --user "
              "or their QELMAIL_ variables)";
        return false;
    }
    const QueueRoute now = route_of(s);
    if (now == queued)
        return true;
    why = entry.id + " stays queued: it was queued for " + route_text(queued) + ", and this flush would send it to " +
          route_text(now);
    return false;
}

// After the first attempt, which sent the composition itself: the message is composed into the
// spool where a retry or the queue will need it. A spool that cannot be made is said here, before
// the outcome; the mail can then be neither tried again nor queued (the queue says so in its own
// line). A delivered mail never needs it.
void settle_spool(CQelSmtpMail& mail, const Settings& s, bool sent, int allowed, Spool* spool)
{
    if (!spool || !spool->Pending())
        return;
    const bool temporary = !sent && worth_retrying(mail);
    const bool needed = sent ? !s.queue.empty() && !mail.GetRefusedRecipients().empty()
                             : temporary && (allowed > 1 || !s.queue.empty());
    std::string error;
    if (spool->Settle(mail, needed, error) || error.empty())
        return;
    say(error + (temporary && allowed > 1 ? "; the mail is not tried again" : ""));
}

// The mail's entry in the queue: the spool file itself when the spool is in the queue, else a new
// entry of the composed message. As enqueue_mail: true once the entry is in new/.
bool store_in_queue(const CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope, Spool* spool,
                    std::string& id, std::string& error, std::string& warning)
{
    return spool && spool->InQueue() ? spool->Queue(envelope, id, error, warning)
                                     : enqueue_mail(s.queue, envelope, mail.GetMessage(), id, error, warning);
}

// The end of a "queued as" line whose entry is in new/ but whose name may not be on disk yet: the
// mail is queued (sending it again would make a duplicate), and the line says what is at risk.
std::string unsynced_text(const std::string& warning)
{
    return warning.empty() ? "" : "; but " + warning + ", so a crash before the disk has caught up may lose the entry";
}

// A mail that failed for now is queued for every recipient but those the server refused for good
// (LMTP's replies after the data, or partial delivery with every recipient refused), which are named.
// The problem (said here too, and `id` left empty) when the entry cannot be written.
Problem queue_mail(const CQelSmtpMail& mail, const Settings& s, QueueEnvelope envelope, int attempts,
                   std::string& id, Spool* spool)
{
    std::string only;
    for (const Refusal& r : refusals_of(mail))
        if (!r.forNow)
            say("not delivered to " + r.address + ": " + r.reply);
    std::vector<std::string> due; // as the envelope carried them: every one not refused for good
    for (const CQelSmtpMail::RecipientResult& r : mail.GetRecipientResults())
        if (r.accepted || r.temporary || r.code < 500)
            due.push_back(r.address);
    if (!due.empty() && due.size() < mail.GetRecipientResults().size()) {
        envelope.recipients = due;
        for (const std::string& r : due)
            only += (only.empty() ? " for " : ", ") + r;
    }
    envelope.attempts = attempts;
    envelope.lastReason = mail.GetErrorText();
    envelope.route = route_of(s);
    std::string error, warning;
    if (!store_in_queue(mail, s, envelope, spool, id, error, warning)) {
        const Problem unqueued(Trouble::Temporary, mail.GetErrorText() + "; and the mail could not be queued: " + error);
        say(unqueued.line);
        id.clear();
        return unqueued;
    }
    say("queued as " + id + only + " (" + mail.GetErrorText() + ")" + unsynced_text(warning));
    return {};
}

// After a partial delivery: with a queue, the recipients the server refused for now (4xx) get an
// entry of their own, to be tried again like any queued mail; the others, refused for good (5xx),
// are named. Without a queue every refused recipient is named. 0, or 75 when the entry could not
// be written; `queuedFor`, the recipients the entry holds.
Trouble settle_refused(const CQelSmtpMail& mail, const std::vector<Refusal>& refusals, const Settings& s,
                       const QueueEnvelope& envelope, int attempts, Spool* spool, std::vector<std::string>& queuedFor)
{
    QueueEnvelope later = envelope;
    later.recipients.clear();
    for (const Refusal& r : refusals) {
        if (s.queue.empty() || !r.forNow) {
            say("not delivered to " + r.address + ": " + r.reply);
            continue;
        }
        later.recipients.push_back(r.address);
        if (later.lastReason.empty() || later.recipients.size() == 1)
            later.lastReason = r.address + ": " + r.reply;
    }
    if (later.recipients.empty())
        return Trouble::None;
    later.attempts = attempts;
    later.route = route_of(s);
    std::string id, error, warning, names;
    for (const std::string& r : later.recipients)
        names += (names.empty() ? "" : ", ") + r;
    if (!store_in_queue(mail, s, later, spool, id, error, warning)) {
        say("not delivered to " + names + " for now (" + later.lastReason + "), and the mail could not be queued: " +
            error);
        return Trouble::Temporary;
    }
    say("queued as " + id + " for " + names + " (" + later.lastReason + ")" + unsynced_text(warning));
    queuedFor = later.recipients;
    return Trouble::None;
}

// A queued mail that was sent: the recipients refused for now stay in the entry, alone; those
// refused for good are named. The log says which.
DeliveryResult delivered_entry(const CQelSmtpMail& mail, const QueueEntry& entry, const Settings& s,
                               DeliveryLogLine& logLine)
{
    DeliveryResult done(DeliveryKind::Delivered);
    const std::vector<Refusal> refusals = refusals_of(mail);
    for (const Refusal& r : refusals) {
        if (!r.forNow) {
            say(entry.id + ": not delivered to " + r.address + ": " + r.reply);
            continue;
        }
        done.kind = DeliveryKind::Temporary;
        if (done.keepOnly.empty())
            done.reason = r.address + ": " + r.reply;
        done.keepOnly.push_back(r.address);
    }
    logLine.reply = refused_text(refusals);
    if (logLine.reply.empty())
        logLine.reply = mail.GetServerReply();
    logLine.outcome = done.kind == DeliveryKind::Delivered ? "sent" : "sent; the recipients refused for now stay queued";
    write_delivery_log(s, logLine);
    return done;
}

// A small entry's message, read whole with its envelope, goes from memory (no more reads of the
// file); a larger one from the locked entry's file itself (its message runs to the end), a block
// at a time.
bool send_entry(CQelSmtpMail& mail, const QueueEntry& entry)
{
    if (entry.messageRead) {
        mail.SetRawMessage(entry.messageHead);
        return mail.SendMail();
    }
    const bool at = ::lseek(entry.message.fd, static_cast<off_t>(entry.message.offset), SEEK_SET) >= 0;
    return mail.SendMessageFrom(at ? entry.message.fd : -1);
}

std::string account_label(const std::string& name)
{
    return name.empty() ? "the default account" : "account [" + name + "]";
}

// Sends queue entries, each with the settings of its account, loaded (and its secret resolved)
// once per flush. An account whose server cannot be reached, or that refuses the login, is tried
// once: the rest of its mail waits for the next flush untouched.
class AccountDeliverer {
public:
    AccountDeliverer(const Settings& s, const SettingsForAccount& settingsFor)
        : m_settings(s), m_settingsFor(settingsFor)
    {
    }
    DeliveryResult Deliver(const QueueEntry& entry);
    // One line per account with mail that was not tried, and why.
    void ReportHeldBack() const;

private:
    struct Account {
        bool loaded = false;
        Settings settings;
        std::string secret;
        std::string clientKey;
        std::string down; // why its mail is not tried in this flush
        int heldBack = 0;
        // One mail object per account, so that its queued mails share one connection.
        std::unique_ptr<CQelSmtpMail> mail;
        Account() = default;
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;
        ~Account() // the connection goes first (its QUIT), then the secrets are wiped
        {
            mail.reset();
            wipe_secret(secret);
            wipe_secret(clientKey);
        }
    };
    Account& Load(const std::string& name);

    const Settings& m_settings;
    const SettingsForAccount& m_settingsFor;
    std::map<std::string, Account> m_accounts;
};

AccountDeliverer::Account& AccountDeliverer::Load(const std::string& name)
{
    Account& a = m_accounts[name];
    if (a.loaded)
        return a;
    a.loaded = true;
    if (name == m_settings.account)
        a.settings = m_settings;
    else
        a.down = m_settingsFor(name, a.settings).line;
    if (a.down.empty())
        a.down = resolve_login_secret(a.settings, a.secret).line;
    if (a.down.empty())
        a.down = read_client_key(a.settings, a.clientKey).line;
    return a;
}

void AccountDeliverer::ReportHeldBack() const
{
    for (const auto& [name, a] : m_accounts)
        if (a.heldBack > 0)
            say(account_label(name) + ": " + std::to_string(a.heldBack) + " queued mail" + (a.heldBack == 1 ? "" : "s") +
                " not tried in this flush: " + a.down);
}

DeliveryResult AccountDeliverer::Deliver(const QueueEntry& entry)
{
    const std::string& name = entry.envelope.account.empty() ? m_settings.account : entry.envelope.account;
    Account& a = Load(name);
    if (!a.down.empty()) {
        ++a.heldBack;
        return {DeliveryKind::NotTried, a.down};
    }
    std::string elsewhere;
    if (!route_allows(entry, a.settings, elsewhere)) {
        say(elsewhere);
        return {DeliveryKind::NotTried, elsewhere};
    }
    // The entry's file is the user's: its sender is checked again under the account's rule.
    if (Problem p = queued_sender_allowed(a.settings.senderRule, entry.envelope.sender, entry.messageHead); !p.ok())
        return {DeliveryKind::Permanent, p.line};
    if (!a.mail)
        a.mail.reset(new CQelSmtpMail("utf-8"));
    CQelSmtpMail& mail = *a.mail; // one per account: its connection carries the account's entries
    const AccountSecrets secrets{a.secret, a.clientKey};
    MailRequest request;
    request.standing = &entry.envelope; // the flush reports each entry itself
    request.secrets = &secrets;
    if (Problem p = mail_from_settings(mail, a.settings, request); !p.ok())
        return {DeliveryKind::Temporary, p.line}; // reads nothing, so cannot fail: kept all the same
    // From its end of data until the entry is settled, a signal would leave a mail the server has
    // in the queue: held until then.
    mail.SetEndOfDataNotice(hold_flush_signals);
    DeliveryLogLine logLine = log_line_for(mail, a.settings, entry.envelope, message_id_field(entry.messageHead));
    logLine.action = "flush " + entry.id;
    logLine.size = entry.message.size;
    if (send_entry(mail, entry))
        return delivered_entry(mail, entry, m_settings, logLine);
    const std::string reason = mail.GetErrorText();
    logLine.reply = reason;
    logLine.outcome = stays_queued(mail) ? "stays queued" : "failed for good";
    write_delivery_log(m_settings, logLine);
    if (!stays_queued(mail))
        return {DeliveryKind::Permanent, reason};
    // The account's other mail waits too when there was no server to talk to at all, or the failure
    // was the account's or the server's (a refused login, TLS), not this mail's.
    if (!worth_retrying(mail) || mail.GetSmtpCode() == 0)
        a.down = reason;
    return {DeliveryKind::Temporary, reason};
}

} // namespace

QueueRoute route_of(const Settings& s)
{
    QueueRoute r;
    r.host = s.host;
    r.port = s.port;
    r.tls = CQelSmtpMail::EffectiveTlsMode(s.tls, s.port, s.protocol);
    r.user = s.user;
    return r;
}

bool classic_diagnostics(const Settings& s)
{
    return !s.quiet && s.retry == 0 && s.queue.empty();
}

QueueEnvelope envelope_of(const Settings& s)
{
    QueueEnvelope e;
    e.sender = s.from;
    for (const auto* list : {&s.to, &s.cc, &s.bcc})
        e.recipients.insert(e.recipients.end(), list->begin(), list->end());
    e.account = s.account;
    e.dsnNotify = s.dsnNotify;
    e.dsnReturn = s.dsnReturn;
    return e;
}

Trouble prepare_queue(const Settings& s)
{
    std::string error;
    if (s.queue.empty() || prepare_queue_dir(s.queue, error))
        return Trouble::None;
    say(error);
    return Trouble::CannotCreate;
}

Trouble spool_composed(CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope, Spool& spool)
{
    std::string error;
    if (!spool.Open(s.queue, envelope, error)) {
        say(error);
        return Trouble::CannotCreate;
    }
    if (spool.SpoolAfterFirstAttempt(mail, error))
        return Trouble::None;
    say(error);
    return Trouble::CannotCreate;
}

Trouble send_or_queue(CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope, bool objectReports,
                      DeliveryOutcome* outcome, Spool* spool)
{
    DeliveryOutcome ignored;
    DeliveryOutcome& o = outcome ? *outcome : ignored;
    o = DeliveryOutcome();
    const int allowed = 1 + static_cast<int>(s.retry);
    int made = 1;
    // One mail, then the program ends (a retry opens a fresh connection anyway): QUIT may go with
    // the end of data.
    mail.SetLastOnConnection(true);
    const auto send = [&mail, spool] { return spool ? spool->Send(mail) : mail.SendMail(); };
    bool ok = send();
    settle_spool(mail, s, ok, allowed, spool);
    // With retries or the queue the message is held in the spool, so every attempt and the queue
    // entry carry the same bytes, the same Message-ID.
    for (; !ok && made < allowed && worth_retrying(mail) && (!spool || spool->Whole());
         ++made) {
        const std::chrono::milliseconds wait = retry_delay(made);
        if (!s.quiet) {
            char next[32];
            std::snprintf(next, sizeof next, "%.1f s", static_cast<double>(wait.count()) / 1000);
            say("attempt " + std::to_string(made) + " of " + std::to_string(allowed) + " failed: " +
                mail.GetErrorText() + "; trying again in " + next);
        }
        std::this_thread::sleep_for(wait);
        // Each attempt on a fresh connection: whatever went wrong may have been the connection's.
        mail.CloseConnection();
        ok = send();
    }
    o.smtpCode = mail.GetSmtpCode();
    DeliveryLogLine logLine = log_line_for(mail, s, envelope, envelope.messageId);
    if (spool && logLine.size == 0)
        logLine.size = spool->Held().size;
    if (ok) {
        o.refused = mail.GetRefusedRecipients();
        const std::vector<Refusal> refusals = refusals_of(mail);
        logLine.reply = refused_text(refusals);
        if (logLine.reply.empty())
            logLine.reply = mail.GetServerReply();
        o.trouble = settle_refused(mail, refusals, s, envelope, made, spool, o.queuedFor);
        logLine.outcome = o.trouble == Trouble::None ? "sent" : "exit " + std::to_string(exit_status_of(o.trouble));
        write_delivery_log(s, logLine);
        return o.trouble;
    }
    logLine.reply = mail.GetErrorText();
    if (worth_retrying(mail) && !s.queue.empty()) {
        const Problem queued = queue_mail(mail, s, envelope, made, o.queueId, spool);
        o.trouble = queued.trouble;
        o.reason = queued.line;
        logLine.outcome = o.trouble == Trouble::None ? "queued as " + o.queueId : "exit " + std::to_string(exit_status_of(o.trouble));
        write_delivery_log(s, logLine);
        return o.trouble;
    }
    if (!object_said_it(mail, objectReports))
        say(failure_line(mail, s));
    o.reason = mail.GetErrorText();
    o.trouble = trouble_of(mail);
    logLine.outcome = "exit " + std::to_string(exit_status_of(o.trouble));
    write_delivery_log(s, logLine);
    return o.trouble;
}

Trouble list_queue_command(const Settings& s)
{
    std::vector<QueueEntry> entries;
    std::string error;
    if (!list_queue(s.queue, entries, error)) {
        say(error);
        return Trouble::CannotCreate;
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const QueueEntry& e : entries)
        std::printf("%s\n", queue_line(e, now).c_str());
    // A write that failed while the lines went out leaves only the stream's error flag: the last
    // fflush may find nothing left to write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say("cannot write the listing to standard output");
        return Trouble::Internal;
    }
    return Trouble::None;
}

Trouble flush_queue_command(const Settings& s, const SettingsForAccount& settingsFor)
{
    AccountDeliverer deliverer(s, settingsFor);
    const FlushResult r =
        flush_queue(s.queue, s.due, [&deliverer](const QueueEntry& e) { return deliverer.Deliver(e); });
    if (!r.ok) {
        say(r.error);
        return Trouble::CannotCreate;
    }
    for (const FlushEvent& e : r.events) {
        if (e.kind == DeliveryKind::Temporary && !s.quiet)
            say(e.id + " stays queued: " + e.reason);
        else if (e.kind == DeliveryKind::Permanent)
            say(e.id + " failed for good and was moved to the queue's failed/ directory: " + e.reason);
    }
    deliverer.ReportHeldBack();
    for (const std::string& problem : r.problems)
        say(problem);
    return trouble_of(r);
}

} // namespace qelmail
