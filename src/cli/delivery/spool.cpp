#include "delivery/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelmail {

namespace {

// An unnamed file in `dir` (O_TMPFILE), or where the file system cannot make one, a named one
// unlinked at once: either way nothing stays behind, whatever ends the process.
int private_file(const std::string& dir)
{
    // O_EXCL beside O_TMPFILE means that linkat can never give the file a name later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // These three errors can mean that O_TMPFILE is not supported, so the named file is tried;
    // another, such as EACCES, goes back with errno intact for Open's message.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT))
        return fd;
    std::string path = dir + "/qelmail-XXXXXX";
    fd = ::mkostemp(&path[0], O_CLOEXEC);
    if (fd >= 0)
        ::unlink(path.c_str());
    return fd;
}

} // namespace

Spool::~Spool()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Spool::Open(const std::string& queueDir, const QueueEnvelope& envelope, std::string& error)
{
    if (!queueDir.empty()) {
        m_inQueue = m_entry.Begin(queueDir, envelope, error);
        return m_inQueue;
    }
    const char* tmp = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, so the place does not depend on the working directory.
    const std::string dir = tmp && tmp[0] == '/' ? tmp : "/tmp";
    m_fd = private_file(dir);
    if (m_fd < 0)
        error = "cannot make a private spool file in " + dir + ": " + std::strerror(errno);
    return m_fd >= 0;
}

int Spool::Fd() const { return m_inQueue ? m_entry.Fd() : m_fd; }

std::uint64_t Spool::Offset() const { return m_inQueue ? m_entry.MessageOffset() : 0; }

bool Spool::SpoolAfterFirstAttempt(CQelSmtpMail& mail, std::string& error)
{
    const off_t at = ::lseek(Fd(), 0, SEEK_CUR); // where the library will write the message
    m_spoolOffset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    m_pending = mail.SpoolNextSend(Fd(), error);
    return m_pending;
}

void Spool::SendFirstWith(FirstAttempt& first)
{
    m_first = &first;
    m_pending = true;
}

bool Spool::Settle(CQelSmtpMail& mail, bool needed, std::string& error)
{
    error.clear();
    if (!m_pending)
        return Whole();
    m_pending = false;
    if (m_first) {
        HeldMessage held;
        const bool whole = m_first->Settle(mail, needed, held, error);
        m_first = nullptr;
        m_held = held;
        if (!whole)
            m_held.fd = -1;
        m_failed = !error.empty();
        return whole;
    }
    std::uint64_t size = 0;
    const bool whole = mail.FinishSpool(needed, size, error);
    m_held = HeldMessage{whole ? Fd() : -1, m_spoolOffset, size, false};
    m_failed = !error.empty();
    return whole;
}

bool Spool::Send(CQelSmtpMail& mail)
{
    if (m_first)
        return m_first->Send(mail);
    if (!Whole())
        return mail.SendMail();
    // The message lies from its offset to the end of the file.
    if (::lseek(m_held.fd, static_cast<off_t>(m_held.offset), SEEK_SET) < 0)
        return mail.SendMessageFrom(-1); // fails, saying the file cannot be used
    return mail.SendMessageFrom(m_held.fd);
}

bool Spool::Queue(const QueueEnvelope& envelope, std::string& id, std::string& error, std::string& warning)
{
    if (!m_inQueue) {
        error = "no queue directory is set";
        return false;
    }
    if (!Whole()) {
        error = m_failed ? "its spool file could not be made" : "the message is not whole in its spool file";
        return false;
    }
    return m_entry.Commit(envelope, m_held.size, id, error, warning);
}

} // namespace qelmail
