// One SMTP reply, bounded in time and size (see reply_reader.h).
#include "smtp/reply_reader.h"

#include <algorithm>

namespace qelmail {

namespace {


// The last line of a reply has a space, or nothing, after the code.
bool is_last_reply_line(std::string_view line) { return line.size() == 3 || (line.size() > 3 && line[3] != '-'); }

std::string verb_of(const std::string& command) { return command.substr(0, command.find(' ')); }

void keep_line(Reply& reply, std::string_view line, bool last)
{
    if (reply.joined.empty())
        reply.joined.assign(line.data(), line.size() > 3 ? 3 : line.size());
    if (line.size() > 4) {
        reply.joined += ' ';
        reply.joined.append(line.data() + 4, line.size() - 4);
    }
    if (last)
        reply.last.assign(line.data(), line.size());
}

bool broken(LinkFailure& f, FailureCause cause, std::string_view line, std::string detail)
{
    f.cause = cause;
    f.curlCode = CURLE_WEIRD_SERVER_REPLY;
    f.detail = std::move(detail);
    f.breaks = true;
    f.line.assign(line.data(), line.size());
    return false;
}

// The reading of one reply's lines: what counts against its bounds.
struct Progress {
    std::size_t bytes = 0;
    std::size_t lines = 0;
};

// Takes the line at the start of `in` (ending at `end`, its LF); `done` once it was the last.
bool take_line(SmtpLink& link, Reply& reply, const ReplyRequest& rq, std::size_t end, Progress& p, bool& done,
               LinkFailure& f)
{
    std::string& in = link.In();
    std::size_t length = end;
    while (length > 0 && (in[length - 1] == '\r' || in[length - 1] == '\n'))
        --length;
    const std::string_view line(in.data(), std::min(length, kMaxReplyLine));
    link.TraceReply(line);
    const long code = reply_code(line);
    done = is_last_reply_line(line);
    p.bytes += end + 1;
    if (end + 1 > kMaxReplyLine)
        return broken(f, FailureCause::ReplyTooLarge, line, "a reply line longer than 512 octets");
    if (code == 0) // no SMTP reply at all: the server speaks something else
        return broken(f, FailureCause::NotSmtp, line, "");
    if (reply.code != 0 && code != reply.code)
        return broken(f, FailureCause::ProtocolError, line,
                      "its reply to " + verb_of(rq.command) + " carries different codes (" +
                          std::to_string(reply.code) + " and " + std::to_string(code) + ")");
    if (++p.lines > kMaxReplyLines || p.bytes > kMaxReplyBytes)
        return broken(f, FailureCause::ReplyTooLarge, line,
                      "a reply of more than " + std::to_string(kMaxReplyLines) + " lines or " +
                          std::to_string(kMaxReplyBytes) + " octets");
    reply.code = code;
    if (rq.successText || code / 100 != 2)
        keep_line(reply, line, done);
    else if (done && rq.taken && line.size() <= rq.taken->capacity())
        rq.taken->assign(line.data(), line.size()); // within the room made: no allocation
    if (rq.lines)
        rq.lines->push_back(std::string(line));
    in.erase(0, end + 1);
    return true;
}

} // namespace

bool read_reply(SmtpLink& link, Reply& reply, const ReplyRequest& request, LinkFailure& f)
{
    reply.code = 0;
    reply.last.clear();
    reply.joined.clear();
    Progress progress;
    std::string& in = link.In();
    for (;;) {
        std::size_t end;
        while ((end = in.find('\n')) != std::string::npos) {
            bool done = false;
            if (!take_line(link, reply, request, end, progress, done, f))
                return false;
            if (done)
                return true;
        }
        if (in.size() >= kMaxReplyLine)
            return broken(f, FailureCause::ReplyTooLarge, std::string_view(in.data(), kMaxReplyLine),
                          "a reply line longer than 512 octets");
        if (!link.Receive(true, request.deadline, f))
            return false;
    }
}

} // namespace qelmail
