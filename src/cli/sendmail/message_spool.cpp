#include "sendmail/message_spool.h"

#include "delivery/exit_status.h"
#include "message/held_message.h"
#include "smtp/wire_form.h"
#include "text/ascii.h"
#include "text/byte_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace qelmail {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20; // standard input is read a mebibyte at a time

// One block of the body: from body.source, or standard input (a closed descriptor reads as
// nothing); 0 at its end.
Problem read_block(BodyInput& body, char* block, std::size_t capacity, std::size_t& got)
{
    if (body.source) {
        std::string error;
        if (body.source(block, capacity, got, error))
            return {};
        return {Trouble::BadData, error};
    }
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, capacity);
        if (n >= 0 || errno == EBADF) {
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            body.used += got;
            if (body.used <= body.limit)
                return {};
            return {Trouble::BadData, "standard input is larger than the size limit of " + byte_size_text(body.limit) +
                                          ", so no mail is sent"};
        }
        if (errno != EINTR)
            return {Trouble::NoInput, std::string("cannot read standard input: ") + std::strerror(errno)};
    }
}

// A pipe on standard input holds a block: each read takes up to a mebibyte, not the 64 KiB of
// Linux's default pipe (F_SETPIPE_SZ; where it is refused the pipe stays as it is).
void widen_pipe()
{
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode) &&
        ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) < static_cast<int>(kBlock))
        (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, static_cast<int>(kBlock));
}

// Standard input that is a regular file (not body.source): where the body starts in it.
void note_body_offset(BodyInput& body)
{
    struct stat st;
    if (body.source || ::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at < 0 || static_cast<std::uint64_t>(at) < body.leftover.size())
        return;
    body.offset = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(body.leftover.size());
    body.usedBefore = body.used - body.leftover.size();
}

// Where the header section ends in `text`: just past its first empty line ("\n" or "\r\n" right
// after a line end, or at the start), searching from `from`; npos when not yet seen.
std::size_t header_end(const std::string& text, std::size_t lineStart)
{
    for (std::size_t at = lineStart; at < text.size();) {
        const std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            return std::string::npos;
        if (eol == at || (eol == at + 1 && text[at] == '\r'))
            return eol + 1;
        at = eol + 1;
    }
    return std::string::npos;
}

} // namespace

Problem read_header_part(std::uint64_t limit, std::string& head, BodyInput& body)
{
    head.clear();
    body = BodyInput();
    body.limit = limit;
    std::unique_ptr<char[]> block(new char[kBlock]);
    if (!body.source)
        widen_pipe();
    std::size_t searched = 0; // the start of the first line not yet looked at
    for (;;) {
        std::size_t got = 0;
        if (Problem p = read_block(body, block.get(), kBlock, got); !p.ok())
            return p;
        if (got == 0)
            return {}; // no blank line: all of it is the header section
        head.append(block.get(), got);
        const std::size_t end = header_end(head, searched);
        if (end != std::string::npos) {
            body.follows = true;
            body.leftover.assign(head, end, std::string::npos);
            head.resize(end);
            note_body_offset(body);
            return {};
        }
        const std::size_t lastLine = head.rfind('\n');
        searched = lastLine == std::string::npos ? 0 : lastLine + 1;
    }
}

namespace {

// The rest of the body, block by block with CR LF line ends (the wire form's rule: a bare CR or LF
// becomes CR LF, wire_form.h), each converted piece handed to `take` (the closing CR LF of a body
// that lacks one last); the problem of a read or of `take` that failed.
Problem convert_body(BodyInput& body, const std::function<Problem(const std::string&)>& take)
{
    std::string out;
    LineEnds crlf(out);
    std::unique_ptr<char[]> block(new char[kBlock]);
    std::size_t got = body.leftover.size();
    std::memcpy(block.get(), body.leftover.data(), got);
    std::string().swap(body.leftover);
    for (;;) {
        out.clear();
        crlf.Feed(block.get(), got);
        if (Problem p = take(out); !p.ok())
            return p;
        if (Problem p = read_block(body, block.get(), kBlock, got); !p.ok())
            return p;
        if (got == 0)
            break;
    }
    out.clear();
    crlf.Finish();
    if (!crlf.AtLineStart())
        out += "\r\n";
    return out.empty() ? Problem() : take(out);
}

} // namespace

Problem read_body_into(BodyInput& body, std::string& message)
{
    if (!body.follows)
        return {};
    Problem p = convert_body(body, [&message](const std::string& piece) {
        message += piece;
        return Problem();
    });
    if (!p.ok()) {
        std::string().swap(message);
        return p;
    }
    body.follows = false;
    return {};
}

Problem read_body_block(BodyInput& body, char* block, std::size_t capacity, std::size_t& got)
{
    got = 0;
    if (!body.follows)
        return {};
    if (!body.leftover.empty()) {
        got = std::min(capacity, body.leftover.size());
        std::memcpy(block, body.leftover.data(), got);
        body.leftover.erase(0, got);
        return {};
    }
    return read_block(body, block, capacity, got);
}

bool rewind_body(BodyInput& body)
{
    if (body.offset < 0 || ::lseek(STDIN_FILENO, static_cast<off_t>(body.offset), SEEK_SET) < 0)
        return false;
    std::string().swap(body.leftover);
    body.used = body.usedBefore;
    return true;
}

} // namespace qelmail
