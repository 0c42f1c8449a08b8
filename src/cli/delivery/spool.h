// Where a mail waits between its attempts: a private file that every attempt after the first
// streams from, so retries and the queue hold no copy of it in memory and send the very bytes (the
// same Message-ID) of the first attempt. The first attempt sends the composition itself; only a
// mail that is to be sent again or queued is composed into the file then, checked to be the bytes
// that attempt took. With a queue directory the file is the queue entry being written in its tmp/,
// and queueing the mail is renaming it into new/; without one, an unnamed file in $TMPDIR (or
// /tmp) that goes away with the process on any exit.
#ifndef QELMAIL_SPOOL_H
#define QELMAIL_SPOOL_H

#include "queue/queue.h"
#include "qelmail/QelSmtpMail.h"
#include "message/held_message.h"

#include <string>

namespace qelmail {

// A first attempt that sends something else than the composition or the file: a message streamed
// as it is read (sendmail mode). Settle makes the spool file whole after it, when needed.
class FirstAttempt {
public:
    virtual ~FirstAttempt() = default;
    virtual bool Send(CQelSmtpMail& mail) = 0;
    // When `needed`, makes the message whole in the spool file and says where it lies (`held`,
    // its size set even when it is not whole); false with `error` when it cannot be made (empty
    // when nothing was to be made).
    virtual bool Settle(CQelSmtpMail& mail, bool needed, HeldMessage& held, std::string& error) = 0;
};

class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // With `queueDir`, the entry for `envelope` in its tmp/; else a private unnamed file. False with
    // `error` (one line) when it cannot be made; the caller exits 73.
    bool Open(const std::string& queueDir, const QueueEnvelope& envelope, std::string& error);
    int Fd() const;
    bool InQueue() const { return m_inQueue; }
    // Where the message starts in the file (the file's position when opened).
    std::uint64_t Offset() const;
    // Where the message written into Fd() lies, once it is whole (held.fd set); its size as soon
    // as it is known.
    HeldMessage& Held() { return m_held; }
    bool Whole() const { return m_held.fd >= 0; }
    // The mail's next SendMail (its first attempt) keeps what Settle needs to compose it into the
    // file later. False with `error` when the file cannot be used.
    bool SpoolAfterFirstAttempt(CQelSmtpMail& mail, std::string& error);
    // The first attempt is `first`'s, which Settle then asks to make the file whole when needed.
    void SendFirstWith(FirstAttempt& first);
    bool Pending() const { return m_pending; }
    // After that first attempt, when `needed` (the mail is to be sent again or queued): composes
    // the message into the file, checked to be the bytes that attempt took; from then on the mail
    // sends the file. False with `error` when the file could not be written, an attachment not
    // read again or the bytes came out different; the mail can then be neither retried nor queued.
    bool Settle(CQelSmtpMail& mail, bool needed, std::string& error);
    // Sends the mail: the held message once it is whole (SendMessageFrom), else its composition.
    bool Send(CQelSmtpMail& mail);
    // Queues the held message (only InQueue): the entry gets `envelope` and moves into new/. True,
    // false and `warning` as for EntryInProgress::Commit.
    bool Queue(const QueueEnvelope& envelope, std::string& id, std::string& error, std::string& warning);

private:
    EntryInProgress m_entry;
    FirstAttempt* m_first = nullptr;
    int m_fd = -1; // the unnamed file
    bool m_inQueue = false;
    bool m_pending = false; // the first attempt is yet to be settled
    bool m_failed = false;  // the file could not be made whole
    std::uint64_t m_spoolOffset = 0; // where the first attempt's message is composed into the file
    HeldMessage m_held;
};

} // namespace qelmail

#endif
