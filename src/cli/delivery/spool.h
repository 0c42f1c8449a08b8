// Where a mail waits between its attempts: written once into a private file that every attempt
// streams from, so retries and the queue hold no copy of it in memory and send the very bytes
// (the same Message-ID) of the first attempt. With a queue directory the file is the queue entry
// being written in its tmp/, and queueing the mail is renaming it into new/; without one, an
// unnamed file in $TMPDIR (or /tmp) that goes away with the process on any exit.
#ifndef QELMAIL_SPOOL_H
#define QELMAIL_SPOOL_H

#include "queue/queue.h"
#include "internal.h"

#include <string>

namespace qelmail {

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
    // Where the message written into Fd() lies, once it is whole.
    HeldMessage& Held() { return m_held; }
    // Queues the held message (only InQueue): the entry gets `envelope` and moves into new/.
    bool Queue(const QueueEnvelope& envelope, std::string& id, std::string& error);

private:
    EntryInProgress m_entry;
    int m_fd = -1; // the unnamed file
    bool m_inQueue = false;
    HeldMessage m_held;
};

} // namespace qelmail

#endif
