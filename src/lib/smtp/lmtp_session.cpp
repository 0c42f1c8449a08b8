// What the session says and reads differently under LMTP (RFC 2033): the greeting and LHLO, which
// the session speaks itself since libcurl knows no LMTP, and after the data one reply for each
// recipient the server accepted, in the order of the RCPT commands (section 4.2), each that
// recipient's own result. A mail delivered to some recipients is a delivery: the others are
// refused (for good, or for now), and the ones whose reply never came are due again.
#include "smtp/smtp_session.h"

#include "smtp/reply_codes.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>

namespace qelmail {

namespace {

// The name LHLO gives: the one asked for, else the machine's.
std::string lhlo_name(const std::string& asked)
{
    if (!asked.empty())
        return asked;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

} // namespace

// Room for the replies after the data, made before its end: once the server has the mail for a
// recipient nothing may allocate.
void SmtpSession::ReserveDeliveryReplies()
{
    m_deliveryReply.last.reserve(kMaxReplyLine);
    m_deliveryReply.joined.reserve(kMaxReplyBytes);
    m_lastTaken.reserve(kMaxReplyLine);
}

// The greeting (220), then LHLO and its extensions; a refusal of either ends the connection
// with QUIT, a dialogue that broke drops it.
bool SmtpSession::Greet(SessionResult& result)
{
    m_stage = SmtpStage::Connect;
    m_lastCommand.clear();
    Reply reply;
    std::vector<std::string> lines;
    const ReplyRequest greeting{m_lastCommand, Clock::now() + std::chrono::seconds(m_link.WaitSeconds()), true,
                                nullptr, &lines};
    LinkFailure f;
    if (!read_reply(m_link, reply, greeting, f)) {
        if (f.cause == FailureCause::Timeout)
            f.cause = FailureCause::NoGreeting;
        Failed(result, f);
        Drop();
        return false;
    }
    if (lines.size() > static_cast<std::size_t>(kMaxKeywords))
        lines.erase(lines.begin() + kMaxKeywords, lines.end());
    m_facts.greeting.swap(lines);
    if (reply.code != 220) {
        FailOnReply(result, "", reply, CURLE_WEIRD_SERVER_REPLY);
        Close();
        return false;
    }
    const std::string command = "LHLO " + lhlo_name(m_account.connect.ehloName);
    m_lastCommand = command;
    lines.clear();
    Trace('>', command);
    const ReplyRequest lhlo{m_lastCommand, Clock::now() + std::chrono::seconds(m_link.WaitSeconds()), true, nullptr,
                            &lines};
    if (!Write(command + "\r\n", SmtpLink::WriteMode::Command, result))
        return false;
    if (!read_reply(m_link, reply, lhlo, f)) {
        Failed(result, f);
        Drop();
        return false;
    }
    if (reply.code != 250) {
        FailOnReply(result, command, reply, CURLE_WEIRD_SERVER_REPLY);
        Close();
        return false;
    }
    m_extensions = SmtpExtensions();
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].size() > 4)
            add_extension(m_extensions, lines[i].substr(4));
    return true;
}

// After the end of the data under LMTP: one reply per accepted recipient (`ready`: the envelope
// left at least one, else the server answers the data once, with a refusal, and the envelope's
// failure stands). Each reply is awaited end_of_data_wait, for each delivery takes its time. The
// mail is taken when one recipient's reply is a success; when none is, the first reply refused for
// now decides (else the first), naming its recipient. A connection that fails before all replies
// came leaves those recipients due again (RFC 2033 section 4.2: it is not known whether they have
// the mail), and is dropped.
bool SmtpSession::ReadDeliveryReplies(bool ready, bool quit, SessionResult& result)
{
    m_stage = SmtpStage::EndOfData;
    m_lastCommand = ".";
    Reply& reply = m_deliveryReply;
    if (!ready) {
        LinkFailure ignored;
        const ReplyRequest request{m_lastCommand, Clock::now() + std::chrono::seconds(end_of_data_wait(m_account.timeout))};
        if (!read_reply(m_link, reply, request, ignored) || quit || reply.code / 100 == 2)
            Drop(); // out of step, or a server that delivered what had no recipient: leave
        return false;
    }
    std::string& taken = m_lastTaken;
    taken.clear();
    LinkFailure f;
    bool lost = false;
    const RecipientResult* decides = nullptr;
    std::size_t delivered = 0;
    for (RecipientResult& r : result.recipients) {
        if (!r.accepted)
            continue;
        if (lost) {
            take_no_delivery_reply(r, "no reply came after the data");
            continue;
        }
        const ReplyRequest request{m_lastCommand, Clock::now() + std::chrono::seconds(end_of_data_wait(m_account.timeout)),
                                   false, &m_takenReply};
        m_takenReply.clear();
        if (!read_reply(m_link, reply, request, f)) {
            lost = true;
            take_no_delivery_reply(r, "no reply came after the data");
            continue;
        }
        take_delivery_reply(r, reply.code, m_takenReply, reply.joined);
        if (r.accepted) {
            ++delivered;
            taken.swap(m_takenReply); // the last success's line: both have the room
        } else if (!decides || (r.temporary && !decides->temporary)) {
            decides = &r;
        }
    }
    m_takenReply.swap(taken); // both keep their room for the next mail
    if (lost) {
        if (delivered == 0)
            Failed(result, f);
        Drop();
        return delivered > 0;
    }
    if (delivered == 0) {
        m_takenReply.clear();
        result.failure.smtpCode = decides->code;
        result.failure.reply = reply_line_of(*decides);
        Fail(result, FailureCause::Refused, CURLE_WEIRD_SERVER_REPLY, ".", decides->address);
    } else {
        result.failure.smtpCode = 250;
    }
    if (quit)
        AwaitQuitReply();
    return delivered > 0;
}

} // namespace qelmail
