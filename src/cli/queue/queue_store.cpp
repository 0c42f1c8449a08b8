// Storing mail in the queue durably (a whole entry, or one written in place) and listing it: see
// queue.h.
#include "queue/queue.h"

#include "queue/entry_format.h"
#include "queue/queue_dir.h"

#include "files/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace qelmail {

bool prepare_queue_dir(const std::string& dir, std::string& error)
{
    QueueDirs dirs;
    return open_queue_dirs(dir, dirs, error);
}

bool enqueue_mail(const std::string& dir, const QueueEnvelope& envelope, const std::string& message,
                  std::string& id, std::string& error, std::string& warning)
{
    QueueDirs dirs;
    if (!open_queue_dirs(dir, dirs, error))
        return false;
    if (envelope.recipients.empty()) {
        error = "a mail without recipients cannot be queued";
        return false;
    }
    QueueEnvelope e = envelope;
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock); // one reading for the creation time and the ID
    const std::int64_t now = static_cast<std::int64_t>(clock.tv_sec);
    if (e.created == 0)
        e.created = now;
    if (e.nextAttempt == 0)
        e.nextAttempt = now + queue_backoff(e.attempts);
    if (e.messageId.empty())
        e.messageId = message_id_of(message);
    const std::string header = entry_header(e, message.size());
    const std::string tmpPath = join_path(dir, "tmp");
    for (int tries = 0;; ++tries) {
        id = new_entry_id(e.created, clock.tv_nsec / 1000);
        if (write_synced(dirs.tmp.Get(), tmpPath, id, header, message, O_EXCL, error))
            break;
        if (errno != EEXIST || tries == 3)
            return false;
    }
    if (rename_synced(dirs.tmp.Get(), dirs.fresh.Get(), id, join_path(dir, "new"), error, warning))
        return true;
    unlinkat(dirs.tmp.Get(), id.c_str(), 0);
    return false;
}

struct EntryInProgress::State {
    QueueDirs dirs;
    qelmail::Fd fd;
    std::string id;
    std::int64_t created = 0;
    std::size_t room = 0;
    bool committed = false;
};

EntryInProgress::EntryInProgress() = default;

EntryInProgress::~EntryInProgress()
{
    if (m_state && m_state->fd.Valid() && !m_state->committed)
        unlinkat(m_state->dirs.tmp.Get(), m_state->id.c_str(), 0);
}

int EntryInProgress::Fd() const { return m_state ? m_state->fd.Get() : -1; }

std::uint64_t EntryInProgress::MessageOffset() const { return m_state ? m_state->room : 0; }

bool EntryInProgress::Begin(const std::string& dir, const QueueEnvelope& envelope, std::string& error)
{
    m_state.reset(new State);
    State& st = *m_state;
    if (!open_queue_dirs(dir, st.dirs, error))
        return false;
    if (envelope.recipients.empty()) {
        error = "a mail without recipients cannot be queued";
        return false;
    }
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    st.created = envelope.created ? envelope.created : static_cast<std::int64_t>(clock.tv_sec);
    for (int tries = 0; !st.fd.Valid(); ++tries) {
        st.id = new_entry_id(st.created, clock.tv_nsec / 1000);
        st.fd.Reset(openat(st.dirs.tmp.Get(), st.id.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!st.fd.Valid() && (errno != EEXIST || tries == 3)) {
            error = sys_error("cannot create file", join_path(join_path(dir, "tmp"), st.id));
            return false;
        }
    }
    st.room = header_room(envelope);
    if (fchmod(st.fd.Get(), 0600) != 0 || lseek(st.fd.Get(), static_cast<off_t>(st.room), SEEK_SET) < 0) {
        error = sys_error("cannot write file", join_path(join_path(dir, "tmp"), st.id));
        return false;
    }
    return true;
}

bool EntryInProgress::Commit(const QueueEnvelope& envelope, std::uint64_t messageSize, std::string& id,
                             std::string& error, std::string& warning)
{
    State& st = *m_state;
    const std::string path = join_path(join_path(st.dirs.path, "tmp"), st.id);
    QueueEnvelope e = envelope;
    e.created = st.created;
    if (e.nextAttempt == 0)
        e.nextAttempt = now_seconds() + queue_backoff(e.attempts);
    if (e.messageId.empty()) { // from the message's header section, of which the start is enough
        std::string start(static_cast<std::size_t>(std::min<std::uint64_t>(messageSize, 64 * 1024)), '\0');
        const ssize_t n = pread(st.fd.Get(), &start[0], start.size(), static_cast<off_t>(st.room));
        start.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        e.messageId = message_id_of(start);
        if (e.messageId.size() > 998)
            e.messageId.clear();
    }
    const std::string header = padded_header(e, messageSize, st.room);
    if (header.empty() || pwrite(st.fd.Get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        fsync(st.fd.Get()) != 0) {
        error = sys_error("cannot write file", path);
        return false;
    }
    if (!rename_synced(st.dirs.tmp.Get(), st.dirs.fresh.Get(), st.id, join_path(st.dirs.path, "new"), error, warning))
        return false;
    st.committed = true;
    id = st.id;
    return true;
}

bool list_queue(const std::string& dir, std::vector<QueueEntry>& entries, std::string& error)
{
    QueueDirs dirs;
    entries.clear();
    if (!open_queue_dirs(dir, dirs, error))
        return false;
    std::vector<std::string> ids;
    if (!entry_ids(dirs.fresh.Get(), ids)) {
        error = sys_error("cannot read queue directory", join_path(dir, "new"));
        return false;
    }
    for (const std::string& id : ids) {
        Fd fd;
        std::string data, why;
        QueueEntry entry;
        entry.id = id;
        std::size_t bodyStart = 0;
        std::int64_t size = 0;
        std::uint64_t fileSize = 0;
        // An entry that went away meanwhile was delivered or failed: not waiting any more.
        if (open_entry(dirs.fresh.Get(), id, fd, fileSize, why) == Opened::Gone)
            continue;
        if (fd.Valid() && !read_all(fd.Get(), data, kMaxHeader, true))
            why = std::strerror(errno);
        if (!why.empty() || !parse_header(data, entry.envelope, bodyStart, size, why))
            entry.envelope.lastReason = "unreadable queue entry: " + why;
        entries.push_back(std::move(entry));
    }
    return true;
}

std::int64_t queue_backoff(int attempts)
{
    const int doublings = std::min(std::max(attempts, 1) - 1, 8);
    return std::min<std::int64_t>(std::int64_t{60} << doublings, 4 * 3600);
}

} // namespace qelmail
