// The flush: each waiting entry locked, sent from its own file, and settled (removed, rewritten
// with its next attempt, or moved to failed/): see queue.h.
#include "queue/queue.h"

#include "queue/background_close.h"
#include "queue/entry_format.h"
#include "queue/entry_message.h"
#include "queue/queue_dir.h"
#include "queue/signal_hold.h"

#include "files/durable.h"

#include "message/held_message.h"
#include "message/message_scan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qelmail {

namespace {

enum class Claim { Held, Gone, Busy, Unusable, Error };

ClaimSeam g_claimSeam;

// Opens and locks dir/id. Held only when the lock is on the file that dir/id still names: another
// flush may have removed or replaced it between our open and our lock; `size` is then its size
// under the lock. Unusable: dir/id is not a
// regular file (`why` says so), never opened in a way that could wait.
Claim claim_entry(int dir, const std::string& id, Fd& fd, std::uint64_t& size, std::string& why)
{
    struct stat held, named; // the file opened (its inode cannot change), and what dir/id names now
    switch (open_entry(dir, id, fd, size, why, &held)) {
    case Opened::Gone: return Claim::Gone;
    case Opened::NotRegular: return Claim::Unusable;
    case Opened::Error: return Claim::Error;
    case Opened::Yes: break;
    }
    if (g_claimSeam)
        g_claimSeam(dir, id);
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Claim::Busy : Claim::Error;
    if (fstatat(dir, id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Claim::Gone : Claim::Error;
    if (held.st_ino != named.st_ino || held.st_dev != named.st_dev)
        return Claim::Gone;
    size = static_cast<std::uint64_t>(named.st_size); // as it is now that it is ours
    return Claim::Held;
}

// DIR/new/ID -> DIR/failed/ID, the reason first in DIR/failed/ID.reason.
bool move_to_failed(const QueueDirs& dirs, const std::string& id, const std::string& reason, std::string& error)
{
    const std::string side = id + ".reason";
    if (!write_synced(dirs.tmp.Get(), join_path(dirs.path, "tmp"), side, "", reason + "\n", O_TRUNC, error))
        return false;
    if (renameat(dirs.tmp.Get(), side.c_str(), dirs.failed.Get(), side.c_str()) != 0 ||
        renameat(dirs.fresh.Get(), id.c_str(), dirs.failed.Get(), id.c_str()) != 0) {
        error = sys_error("cannot move the queue entry into", join_path(dirs.path, "failed"));
        return false;
    }
    return sync_dir(dirs.failed.Get(), join_path(dirs.path, "failed"), error) &&
           sync_dir(dirs.fresh.Get(), join_path(dirs.path, "new"), error);
}

// Replaces DIR/new/ID by the entry with its new attempt count, time and reason, its message copied
// from the held entry's file (in the kernel where it can be). The rename is made durable by the one
// sync of new/ at the end of the flush: until then a crash leaves the previous entry, whose mail is
// simply tried again.
bool rewrite_entry(const QueueDirs& dirs, const QueueEntry& entry, std::string& error)
{
    const std::string scratch = entry.id + ".update";
    const std::string header = entry_header(entry.envelope, entry.message.size);
    const HeldMessage& held = entry.message;
    const auto copy = [&held](int to) { return copy_file_bytes(held.fd, held.offset, held.size, to); };
    if (!write_synced(dirs.tmp.Get(), join_path(dirs.path, "tmp"), scratch, header, "", O_TRUNC, error, copy))
        return false;
    if (renameat(dirs.tmp.Get(), scratch.c_str(), dirs.fresh.Get(), entry.id.c_str()) != 0) {
        error = sys_error("cannot update queue entry", join_path(join_path(dirs.path, "new"), entry.id));
        unlinkat(dirs.tmp.Get(), scratch.c_str(), 0);
        return false;
    }
    return true;
}

void record_failure(const QueueDirs& dirs, FlushEvent event, FlushResult& result)
{
    std::string error;
    if (!move_to_failed(dirs, event.id, event.reason, error))
        result.problems.push_back(event.id + ": " + error);
    ++result.failed;
    result.events.push_back(std::move(event));
}

// What happens to a held entry after `deliver` has run.
void settle_entry(const QueueDirs& dirs, QueueEntry& entry, const DeliveryResult& outcome, FlushResult& result)
{
    std::string error;
    FlushEvent event{entry.id, outcome.kind, outcome.reason, false};
    const std::int64_t now = now_seconds();
    if (outcome.kind == DeliveryKind::Delivered) {
        // Delivered: an entry that cannot be removed would be sent again, so say so. The removal
        // is not synced: lost in a crash, it only repeats a delivery, which at-least-once allows.
        if (unlinkat(dirs.fresh.Get(), entry.id.c_str(), 0) != 0)
            result.problems.push_back(entry.id + ": delivered, but " +
                                      sys_error("cannot remove", join_path(join_path(dirs.path, "new"), entry.id)));
        ++result.delivered;
        result.events.push_back(std::move(event));
        return;
    }
    if (outcome.kind == DeliveryKind::Permanent)
        return record_failure(dirs, std::move(event), result);
    QueueEnvelope& e = entry.envelope;
    if (!outcome.keepOnly.empty())
        e.recipients = outcome.keepOnly; // the others have their mail
    ++e.attempts;
    e.lastReason = outcome.reason;
    if (now - e.created >= kQueueLifetime) {
        event.kind = DeliveryKind::Permanent;
        event.expired = true;
        event.reason = "expired after " + std::to_string((now - e.created) / 86400) +
                       " days in the queue; last failure: " + outcome.reason;
        return record_failure(dirs, std::move(event), result);
    }
    e.nextAttempt = now + queue_backoff(e.attempts);
    if (!rewrite_entry(dirs, entry, error))
        result.problems.push_back(entry.id + ": " + error);
    ++result.deferred;
    result.events.push_back(std::move(event));
}

// Reads the header section of a held entry of `fileSize` bytes (the message stays in the file)
// into `entry`, whose message is then the rest of the file: exactly the size the entry announces.
bool read_envelope(int fd, std::uint64_t fileSize, QueueEntry& entry, std::string& why)
{
    std::string data;
    std::size_t bodyStart = 0;
    std::int64_t size = 0;
    if (!read_all(fd, data, kMaxHeader, true)) {
        why = std::strerror(errno);
        return false;
    }
    if (!parse_header(data, entry.envelope, bodyStart, size, why))
        return false;
    const std::uint64_t holds = fileSize > bodyStart ? fileSize - bodyStart : 0;
    if (static_cast<std::uint64_t>(size) != holds) {
        why = "it announces " + std::to_string(size) + " message bytes and holds " + std::to_string(holds);
        return false;
    }
    entry.message = HeldMessage{fd, bodyStart, holds, false};
    // The start of the message came with the header section: a small one is all there.
    entry.messageHead = data.substr(bodyStart);
    entry.messageRead = holds > 0 && entry.messageHead.size() == holds;
    return true;
}

// Learns the held message's header section and whether its body has 8-bit bytes: from the bytes
// read with the envelope, then the file a mebibyte at a time, up to the first 8-bit byte of the
// body or the end.
bool scan_message(int fd, QueueEntry& entry, std::string& why)
{
    HeldMessage& held = entry.message;
    MessageScan scan(kMaxMessageHead);
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(entry.messageHead.size(), held.size));
    scan.Feed(entry.messageHead.data(), have);
    if (!scan.Done() && have < held.size &&
        !scan_file(HeldMessage{fd, held.offset + have, held.size - have, false}, scan)) {
        why = errno ? std::strerror(errno) : "it is shorter than it was";
        return false;
    }
    held.eightBit = scan.EightBit();
    entry.messageHead = std::move(scan.Head());
    return true;
}

void flush_entry(const QueueDirs& dirs, const std::string& id, bool dueOnly, const DeliverEntry& deliver,
                 BackgroundCloser& closer, FlushResult& result)
{
    Fd fd;
    std::uint64_t size = 0;
    std::string why;
    switch (claim_entry(dirs.fresh.Get(), id, fd, size, why)) {
    case Claim::Gone: return;
    case Claim::Busy: ++result.skipped; return;
    case Claim::Unusable:
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    case Claim::Error:
        result.problems.push_back(sys_error("cannot lock queue entry", join_path(join_path(dirs.path, "new"), id)));
        ++result.skipped;
        return;
    case Claim::Held: break;
    }
    QueueEntry entry;
    entry.id = id;
    if (!read_envelope(fd.Get(), size, entry, why))
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    if (dueOnly && entry.envelope.nextAttempt > now_seconds()) {
        ++result.skipped;
        return;
    }
    if (!entry.messageRead && !scan_message(fd.Get(), entry, why))
        return record_failure(dirs, FlushEvent{id, DeliveryKind::Permanent, "unreadable queue entry: " + why, false},
                              result);
    DeliveryResult outcome = deliver(entry); // may hold the signals from its end of data on
    if (outcome.kind == DeliveryKind::NotTried) {
        release_flush_signals();
        // Left alone, unless it has waited too long: then it is given up untried, as after a try.
        if (now_seconds() - entry.envelope.created < kQueueLifetime) {
            ++result.skipped;
            return;
        }
        outcome.kind = DeliveryKind::Temporary;
    }
    settle_entry(dirs, entry, outcome, result);
    release_flush_signals(); // settled: a signal held since the end of data acts now
    // The lock goes with the descriptor. The entry is removed or replaced by now, so its close
    // frees the file's blocks: done meanwhile on another thread, while the next entry is sent.
    closer.Close(fd.Release());
}


} // namespace

FlushResult flush_queue(const std::string& dir, bool dueOnly, const DeliverEntry& deliver)
{
    FlushResult result;
    QueueDirs dirs;
    if (!open_queue_dirs(dir, dirs, result.error)) {
        result.ok = false;
        return result;
    }
    const std::string fresh = join_path(dir, "new");
    std::vector<std::string> ids;
    if (!entry_ids(dirs.fresh.Get(), ids)) {
        result.ok = false;
        result.error = sys_error("cannot read queue directory", fresh);
        return result;
    }
    {
        const FlushSignals signals;
        BackgroundCloser closer;
        for (const std::string& id : ids)
            flush_entry(dirs, id, dueOnly, deliver, closer, result);
    } // every entry closed
    // One sync of new/ for every entry rewritten (and removed) in this flush.
    std::string error;
    if (result.deferred > 0 && !sync_dir(dirs.fresh.Get(), fresh, error))
        result.problems.push_back(error);
    remove_stale_scratch(dirs);
    std::vector<std::string> left;
    if (entry_ids(dirs.fresh.Get(), left)) {
        result.remaining = left.size();
    } else { // as far as this flush knows: what it found, less what it settled for good
        result.problems.push_back(sys_error("cannot read queue directory", fresh) + "; the entries left are not known");
        result.remaining = ids.size() - static_cast<std::size_t>(result.delivered + result.failed);
    }
    return result;
}

void set_claim_seam(ClaimSeam seam) { g_claimSeam = std::move(seam); }

} // namespace qelmail
