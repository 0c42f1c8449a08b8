// A sent mail kept for another attempt without holding it (SpoolNextSend, FinishSpool): the next
// SendMail keeps its plan and a digest of what it took, and FinishSpool composes the very same
// bytes into the spool file should the mail be sent again or queued.
#include "qelmail/QelSmtpMail.h"

#include "mail_compose.h"
#include "mail_impl.h"
#include "text/mail_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace qelmail {

namespace {

// The plan of a mail whose first attempt did not do, composed again into its spool file at
// `offset`, checked to begin with the very bytes that attempt took. False with `error` set.
bool compose_again(const Spooling& spooling, std::string& error)
{
    if (::lseek(spooling.fd, static_cast<off_t>(spooling.offset), SEEK_SET) < 0) {
        error = std::string("cannot use the spool file: ") + std::strerror(errno);
        return false;
    }
    PlanSource source(spooling.plan);
    DigestSource again(source, spooling.taken.bytes);
    bool writeFailed = false;
    std::string why;
    if (!stream_source(again, spooling.fd, writeFailed, why)) {
        error = writeFailed ? std::string("cannot write the message to its spool file: ") + std::strerror(errno)
                            : "attachment " + quote_for_error(source.FailedPart()) +
                                  " could not be read again for the spool file: " + why;
        return false;
    }
    if (again.Digest() != spooling.taken) {
        error = "the message came out different when it was composed again for its spool file (an attachment "
                "changed after the first attempt), so it is neither sent again nor queued";
        return false;
    }
    return true;
}

} // namespace

} // namespace qelmail

using namespace qelmail;

bool CQelSmtpMail::SpoolNextSend(int fd, std::string& error) noexcept
{
    error.clear();
    MailImpl* m = m_impl;
    if (!m)
        return true; // an object without state sends nothing, and says so
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) {
        error = std::string("cannot use the spool file: ") + std::strerror(errno);
        return false;
    }
    try {
        m->spooling.state.reset(new Spooling);
    } catch (...) {
        error = "memory ran out while the spool file was being prepared";
        return false;
    }
    m->spooling.state->fd = fd;
    m->spooling.state->offset = static_cast<std::uint64_t>(start);
    return true;
}

bool CQelSmtpMail::FinishSpool(bool write, std::uint64_t& size, std::string& error) noexcept
{
    error.clear();
    size = 0;
    MailImpl* m = m_impl;
    if (!m || !m->spooling.state)
        return false;
    const std::unique_ptr<Spooling> spooling = std::move(m->spooling.state);
    if (!spooling->sent || composition_failed(*m) || m->attachmentFailed)
        return false; // no message was composed: SendMail said why
    size = spooling->plan.Size();
    if (!write)
        return false;
    try {
        if (!compose_again(*spooling, error))
            return false;
    } catch (...) {
        error = "memory ran out while the message was being written to its spool file";
        return false;
    }
    return true;
}
