// How a mail object composes: see mail_compose.h.
#include "mail_compose.h"

#include "mail_report.h"
#include "mail_submit.h"
#include "message/composer.h"
#include "message/dkim_plan.h"
#include "message/huge_pages.h"
#include "text/mail_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelmail {

const char kFillOutOfMemory[] = "memory ran out while the mail was being filled, so it is not sent";
const char kComposeOutOfMemory[] = "memory ran out while the message was being composed, so it is not sent";

namespace {

// Leaves no message behind: what the class hands out is whole and checked, or empty.
void refuse_composition(MailImpl& m, SendStatus status, const std::string& text)
{
    std::string().swap(m.message);
    set_local_failure(m.composition, status, text);
    m.last.failure = m.composition;
}

// With DKIM on, the composed plan is signed: the body hash in a pass over the plan, the field in
// front of it.
void sign_plan(MailImpl& m, MessagePlan& plan)
{
    std::string path, error;
    switch (dkim_sign_plan(m.dkim, *m.dkimKey, plan, path, error)) {
    case DkimPlanResult::Signed:
        // The signature covers the classic bytes: a binary form would break it.
        plan.KeepClassicForm();
        return;
    case DkimPlanResult::Unreadable:
        note_unreadable(m, path);
        return;
    case DkimPlanResult::TooLarge:
        plan.Clear();
        return refuse_composition(m, SendStatus::TooLarge, size_limit_error(m.maxMessageSize));
    case DkimPlanResult::Failed:
        plan.Clear();
        return refuse_composition(m, SendStatus::ComposeFailed, error);
    }
}

} // namespace

bool composition_failed(const MailImpl& m) { return m.composition.status != SendStatus::Ok; }

void forget_composition(MailImpl& m) noexcept
{
    m.attachmentFailed = false;
    m.composition = CQelSmtpMail::Failure();
    m.failedAttachment.clear();
}

void start_composing(MailImpl& m) noexcept
{
    m.rawMessage = false;
    forget_composition(m);
}

// Memory ran out while composing: the composition is refused, and so is the send that needs it.
void composition_out_of_memory(MailImpl& m) noexcept
{
    set_local_failure(m.composition, SendStatus::InternalError, kComposeOutOfMemory);
    set_local_failure(m.last.failure, SendStatus::InternalError, kComposeOutOfMemory);
}

void note_unreadable(MailImpl& m, const std::string& path)
{
    if (m.diagnostics)
        report_unreadable(path);
    if (!m.attachmentFailed)
        m.failedAttachment = path;
    m.attachmentFailed = true;
}

// Composition makes the safety checks itself: no public path composes an injected message.
void build_plan(MailImpl& m, MessagePlan& plan)
{
    plan.SetLimit(m.maxMessageSize);
    if (!m.dkimError.empty())
        return refuse_composition(m, SendStatus::BadField, m.dkimError);
    if (m.fields.sender.null)
        return refuse_composition(m, SendStatus::BadField,
                                  "the null sender \"<>\" sends only a finished message, which has its own From field");
    const Composition c = compose(m.fields, plan, [&m](const std::string& path) { note_unreadable(m, path); });
    m.messageId = c.status == Composition::Status::Ok ? c.messageId : std::string();
    if (c.status == Composition::Status::Ok) {
        if (m.dkimKey && !m.attachmentFailed)
            sign_plan(m, plan);
        return;
    }
    plan.Clear();
    refuse_composition(m, c.status == Composition::Status::BadField   ? SendStatus::BadField
                          : c.status == Composition::Status::TooLarge ? SendStatus::TooLarge
                                                                      : SendStatus::ComposeFailed,
                       c.error);
}

// The buffer for the whole message, of the size the plan measured. The previous message's buffer
// is kept when it is large enough and at most twice the size needed: a fresh buffer costs a page
// fault and a zeroed page for every page written. Otherwise it is released before the new one is
// allocated.
void reserve_message(std::string& message, std::size_t expected)
{
    if (message.capacity() >= expected && message.capacity() / 2 <= expected) {
        message.clear();
    } else {
        std::string().swap(message);
        message.reserve(expected);
        advise_huge_pages(&message[0], message.capacity());
    }
}

// Streams `source` to `fd` (from its position), so memory stays that of a send at any size. False
// when the source fails (`why` says why) or a write fails (`writeFailed` set, errno saying why).
bool stream_source(MessageSource& source, int fd, bool& writeFailed, std::string& why)
{
    writeFailed = false;
    const char* data = nullptr;
    std::size_t size = 0;
    // Small pieces (headers, part boundaries, small attachments) are gathered and written
    // together: a thousand small attachments take a few writes, not two thousand.
    constexpr std::size_t kGather = std::size_t(1) << 18;
    std::string gathered;
    const auto flush = [&]() {
        const bool written = gathered.empty() || write_fully(fd, gathered.data(), gathered.size());
        gathered.clear();
        return written;
    };
    bool ok = true;
    while ((ok = source.NextChunk(data, size, why)) && size > 0) {
        if (gathered.size() + size <= kGather) {
            if (gathered.empty())
                gathered.reserve(kGather);
            gathered.append(data, size);
            continue;
        }
        if (!flush() || (size >= kGather && !write_fully(fd, data, size))) {
            writeFailed = true;
            return false;
        }
        if (size < kGather)
            gathered.append(data, size);
    }
    if (!flush()) {
        writeFailed = true;
        return false;
    }
    return ok;
}

// The plan streamed to `fd` a block at a time (each attachment read and encoded as it goes). False
// when a file piece fails (noted as unreadable) or a write fails (`writeFailed` set).
bool stream_plan(MailImpl& m, const MessagePlan& plan, int fd, bool& writeFailed)
{
    PlanSource source(plan);
    std::string why;
    if (stream_source(source, fd, writeFailed, why))
        return true;
    if (!writeFailed)
        note_unreadable(m, source.FailedPart());
    return false;
}

// A fresh model keeps the format of the old one; moving strings and vectors allocates nothing.
void reset_message(MailImpl& m) noexcept
{
    static_assert(std::is_nothrow_move_assignable_v<MailFields> && std::is_nothrow_copy_assignable_v<MessagePolicy>);
    MailFields fresh;
    fresh.charset.swap(m.fields.charset);
    fresh.mailer.swap(m.fields.mailer);
    fresh.mediaTypesFile.swap(m.fields.mediaTypesFile);
    fresh.standardHeaders = m.fields.standardHeaders;
    fresh.standardHeadersGiven = m.fields.standardHeadersGiven;
    fresh.policy = m.fields.policy;
    m.fields = std::move(fresh);
    start_composing(m);
    m.message.clear();
    m.messageId.clear();
    m.contentType.clear();
    m.fileName.clear();
    m.spooling.state.reset();
}

// The plan materialised: the same pieces SendMail streams.
void compose_message(MailImpl& m) noexcept
{
    start_composing(m);
    try {
        MessagePlan plan;
        build_plan(m, plan);
        if (!composition_failed(m)) {
            reserve_message(m.message, static_cast<std::size_t>(plan.Size()));
            std::string path, error;
            if (!plan.AppendTo(m.message, path, error))
                note_unreadable(m, path);
        }
    } catch (...) {
        std::string().swap(m.message); // never half a message
        composition_out_of_memory(m);
    }
}

bool write_message(MailImpl& m, int fd) noexcept
{
    start_composing(m);
    try {
        m.last = SendResult();
        MessagePlan plan;
        build_plan(m, plan);
        if (composition_failed(m))
            return false; // refuse_composition said why
        const bool unopened = m.attachmentFailed; // nothing is written
        bool writeFailed = false;
        if (!unopened && stream_plan(m, plan, fd, writeFailed))
            return true;
        if (writeFailed)
            return note_failure(m, SendStatus::WriteFailed, std::string("cannot write the message: ") + std::strerror(errno));
        return note_failure(m, SendStatus::BadAttachment,
                    "attachment " + quote_for_error(m.failedAttachment) + " could not be read, so " +
                        (unopened ? "no message is written" : "the message written is incomplete"));
    } catch (...) {
        composition_out_of_memory(m);
        return false;
    }
}

} // namespace qelmail
