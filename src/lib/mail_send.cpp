// What a mail object sends: see mail_send.h.
#include "mail_send.h"

#include "mail_compose.h"
#include "mail_submit.h"
#include "message/file_source.h"
#include "message/file_source_digest.h"
#include "message/message_plan.h"
#include "message/message_scan.h"
#include "text/mail_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

// The held message a regular file's bytes from its position make, with the 8-bit bytes of its body
// learnt a block at a time. False with `error` when it is no such file or cannot be read.
bool held_from(int fd, HeldMessage& held, std::string& error)
{
    struct stat st;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) != 0 || at < 0 || !S_ISREG(st.st_mode)) {
        error = "the message to send is no regular file";
        return false;
    }
    held = HeldMessage{fd, static_cast<std::uint64_t>(at), st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0, false};
    MessageScan scan(0);
    if (!scan_file(held, scan)) {
        error = errno ? std::string("the message to send cannot be read: ") + std::strerror(errno)
                      : "the message to send is shorter than it was";
        return false;
    }
    held.eightBit = scan.EightBit();
    return true;
}

// Sends a message that is already made (a raw message, a spooled one) from a Source over `what`.
template <typename Source, typename What> bool send_finished(MailImpl& m, const What& what) noexcept
{
    try {
        Source source(what);
        return send_source(m, source);
    } catch (...) {
        if (Delivery* d = m.delivery.Find())
            d->source = nullptr;
        return fail_internal(m);
    }
}

} // namespace

bool send_composed(MailImpl& m) noexcept
{
    if (m.rawMessage)
        return send_finished<StringSource>(m, m.message);
    Spooling* spooling = m.spooling.state && !m.spooling.state->sent ? m.spooling.state.get() : nullptr;
    MessagePlan ownPlan;
    MessagePlan& plan = spooling ? spooling->plan : ownPlan;
    start_composing(m);
    try {
        build_plan(m, plan);
    } catch (...) {
        plan.Clear();
        std::string().swap(m.message);
        composition_out_of_memory(m); // check_sendable says so
    }
    bool ok = false;
    try {
        PlanSource source(plan);
        // A DigestSource has no binary form (UseBinaryForm): a mail that may be spooled goes in the
        // classic form, the one its spool copy is composed again in and compared with.
        if (spooling) { // the plan stays, with a digest of what the send took
            spooling->sent = true;
            DigestSource digest(source);
            ok = send_source(m, digest);
            spooling->taken = digest.Digest();
        } else {
            ok = send_source(m, source);
        }
    } catch (...) {
        ok = fail_internal(m);
    }
    if (Delivery* d = m.delivery.Find()) // nothing of this throws
        d->source = nullptr;
    return ok;
}

bool send_held(MailImpl& m, int fd) noexcept
{
    HeldMessage held;
    std::string error;
    try {
        if (!held_from(fd, held, error))
            return fail(m, SendStatus::BadAttachment, error);
    } catch (...) {
        return fail_internal(m);
    }
    forget_composition(m); // a file is sent as it stands: the last composition does not count
    if (held.size > m.maxMessageSize)
        return fail(m, SendStatus::TooLarge, size_limit_error(m.maxMessageSize));
    return send_finished<FileSource>(m, held);
}

} // namespace qelmail
