// The local queue: mail that a server could not take yet, kept in a private directory until a
// flush delivers it.
//
// DIR/tmp     entries being written (never read by a flush)
// DIR/new     whole entries waiting for delivery, one file each, named by the entry's ID
// DIR/failed  entries that failed for good, each with its reason in ID.reason
//
// An entry reaches DIR/new only by rename after its bytes are on disk, so a crash leaves either no
// entry or a whole one. A flush locks each entry (flock) while it sends it, so any number of
// flushes may run at once and each mail is sent once; a flush that dies after the server took the
// mail and before the entry was removed sends it again next time (at least once, same bytes, same
// Message-ID).
#ifndef QELMAIL_QUEUE_H
#define QELMAIL_QUEUE_H

#include "qelmail/QelSmtpMail.h"
#include "message/held_message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

// The server and login a mail was queued for: it is sent there and nowhere else.
struct QueueRoute {
    std::string host;
    std::string port;
    // The TLS mode in force (CQelSmtpMail::EffectiveTlsMode: never Auto, except for an entry whose
    // record names no mode known, which then matches no route).
    CQelSmtpMail::TlsMode tls = CQelSmtpMail::TlsMode::Auto;
    std::string user; // the login, empty for none
    bool Known() const { return !host.empty(); }
    bool operator==(const QueueRoute& o) const
    {
        return host == o.host && port == o.port && tls == o.tls && user == o.user;
    }
    bool operator!=(const QueueRoute& o) const { return !(*this == o); }
};

// What an entry holds besides the message. Never a password or token: the account name is enough
// to find them again when the entry is flushed.
struct QueueEnvelope {
    std::string sender;                  // MAIL FROM, may be empty (the null reverse path)
    std::vector<std::string> recipients; // RCPT TO, Bcc included
    std::string account;                 // the accounts file's section, empty when none was named
    QueueRoute route;                    // unknown in entries written before routes were kept
    std::string messageId;               // empty: taken from the message's Message-ID line, if any
    std::int64_t created = 0;            // seconds since the epoch; 0: now
    int attempts = 0;                    // delivery attempts made so far
    std::int64_t nextAttempt = 0;        // seconds since the epoch; 0: now + queue_backoff(attempts)
    std::string lastReason;              // one line: why the last attempt failed
    // The delivery status notification requests (RFC 3461) as given; empty: not asked for.
    std::string dsnNotify;
    std::string dsnReturn;
    std::string envelopeId;
};

struct QueueEntry {
    std::string id;
    QueueEnvelope envelope;
    // The composed message (CR LF line ends), left in the entry's file: during a flush its bytes
    // in the locked, open entry, read a block at a time by whoever sends them (the body's 8-bit
    // bytes looked for); fd -1 in listings.
    HeldMessage message;
    // The message's header section up to its blank line (at most kMaxMessageHead octets), for
    // the delivery log's Message-ID; empty in listings. With `messageRead`, the whole message:
    // a small entry comes whole with the read of its envelope, and is sent from memory.
    std::string messageHead;
    bool messageRead = false;
};
constexpr std::size_t kMaxMessageHead = 1u << 20;

// Checks DIR and creates what is missing (DIR itself, its parents and tmp/, new/, failed/, each
// 0700). DIR is reached one directory at a time from the root (or the working directory), each one
// checked before anything in it is followed or made: owned by the caller or root and writable by
// nobody else unless sticky. DIR itself is never a symbolic link, and is refused when it is not a
// directory, belongs to someone else or group or others may write it. A refusal creates and
// writes nothing; only directories made here are chmod'ed, by descriptor. On failure `error` is
// one line (no "qelmail: " prefix); the caller's trouble is CannotCreate.
bool prepare_queue_dir(const std::string& dir, std::string& error);

// Stores one mail durably: written into DIR/tmp (mode 0600), fsync'd, renamed into DIR/new, and the
// directory fsync'd. Checks the directory first, as prepare_queue_dir does. True once the entry is
// in DIR/new, with `id` set; `warning` is then set when DIR/new could not be synced (the entry is
// there and a flush will send it, but a crash before the disk has its name may lose it). False with
// `error` when there is no entry.
bool enqueue_mail(const std::string& dir, const QueueEnvelope& envelope, const std::string& message,
                  std::string& id, std::string& error, std::string& warning);

// A queue entry written in place, for a mail that may have to wait: made in DIR/tmp (mode 0600)
// with room for its envelope, the caller writes the message into Fd() from MessageOffset() on, and
// Commit writes the envelope in front of it, fsyncs and renames the file into DIR/new, so the
// entry is that very file. Destroyed uncommitted, it is removed.
class EntryInProgress {
public:
    EntryInProgress();
    ~EntryInProgress();
    EntryInProgress(const EntryInProgress&) = delete;
    EntryInProgress& operator=(const EntryInProgress&) = delete;
    // Checks the directory as prepare_queue_dir does and makes the file.
    bool Begin(const std::string& dir, const QueueEnvelope& envelope, std::string& error);
    int Fd() const;
    std::uint64_t MessageOffset() const;
    // A last reason too long for the room is shortened. True and false, `id`, `error` and
    // `warning` as for enqueue_mail.
    bool Commit(const QueueEnvelope& envelope, std::uint64_t messageSize, std::string& id, std::string& error,
                std::string& warning);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The waiting entries (DIR/new), oldest first, without their messages.
bool list_queue(const std::string& dir, std::vector<QueueEntry>& entries, std::string& error);

// One line for a listing, no line end: ID, age, attempts, recipients, last reason.
std::string queue_line(const QueueEntry& entry, std::int64_t now);

// What one delivery attempt of a flush ended with. NotTried: the deliverer chose not to try now
// (its server is down, its login was refused); the entry stays exactly as it was, unless it is
// older than kQueueLifetime, when it expires as after a temporary failure.
enum class DeliveryKind { Delivered, Temporary, Permanent, NotTried };
struct DeliveryResult {
    DeliveryResult(DeliveryKind k = DeliveryKind::Delivered, std::string why = "") : kind(k), reason(std::move(why)) {}
    DeliveryKind kind = DeliveryKind::Delivered;
    std::string reason; // one line, for Temporary and Permanent
    // With Temporary after a partial delivery: the recipients still to try; the entry keeps only
    // these. Empty: all of them.
    std::vector<std::string> keepOnly;
};
using DeliverEntry = std::function<DeliveryResult(const QueueEntry&)>;

// One entry a flush tried (or found unreadable).
struct FlushEvent {
    std::string id;
    DeliveryKind kind = DeliveryKind::Delivered;
    std::string reason;
    bool expired = false; // Permanent because it waited longer than kQueueLifetime
};

struct FlushResult {
    bool ok = true;     // false: the directory could not be used, see `error`; nothing was tried
    std::string error;
    std::vector<FlushEvent> events;     // in the order tried
    std::vector<std::string> problems;  // local trouble after a delivery attempt, one line each
    int delivered = 0;
    int deferred = 0;   // temporary failures, still waiting
    int failed = 0;     // moved to DIR/failed (permanent, expired or unreadable)
    int skipped = 0;    // locked by another flush, not due yet, or not tried
    std::size_t remaining = 0; // entries waiting in DIR/new when the flush ended
};

// Tries the waiting entries, oldest first; with `dueOnly` only those whose next-attempt time has
// come. Each entry is locked while `deliver` runs; an entry another flush holds is skipped.
// Delivered entries are removed; a temporary failure updates the entry's attempts, next-attempt
// time and reason, or moves it to DIR/failed as expired when it is older than kQueueLifetime; a
// permanent failure moves it to DIR/failed with the reason in DIR/failed/ID.reason.
FlushResult flush_queue(const std::string& dir, bool dueOnly, const DeliverEntry& deliver);

// For tests: called by a flush after it has opened an entry (DIR/new's descriptor, the entry's ID)
// and before it locks it, where another flush may replace or remove it. Empty: none.
using ClaimSeam = std::function<void(int newDir, const std::string& id)>;
void set_claim_seam(ClaimSeam seam);

// An entry that has waited this long is given up after its next temporary failure.
constexpr std::int64_t kQueueLifetime = 5 * 24 * 3600;

// Seconds to wait after `attempts` failed attempts before an entry is due again: 1 minute,
// doubling, at most 4 hours.
std::int64_t queue_backoff(int attempts);

} // namespace qelmail

#endif
