#include "sendmail/message_spool.h"

#include "delivery/exit_status.h"
#include "internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace qelmail {

namespace {

// Standard input is read a mebibyte at a time.
constexpr std::size_t kBlock = std::size_t(1) << 20;

// One block of the body: from body.source, or standard input (a closed descriptor reads as
// nothing); 0 at its end.
bool read_block(BodyInput& body, char* block, std::size_t capacity, std::size_t& got, std::string& error,
                Trouble& trouble)
{
    if (body.source) {
        if (body.source(block, capacity, got, error))
            return true;
        trouble = Trouble::BadData;
        return false;
    }
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, block, capacity);
        if (n >= 0 || errno == EBADF) {
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
            body.used += got;
            if (body.used <= body.limit)
                return true;
            error = "standard input is larger than the size limit of " + byte_size_text(body.limit) +
                    ", so no mail is sent";
            trouble = Trouble::BadData;
            return false;
        }
        if (errno != EINTR) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            trouble = Trouble::NoInput;
            return false;
        }
    }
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

bool read_header_part(std::uint64_t limit, std::string& head, BodyInput& body, std::string& error, Trouble& trouble)
{
    head.clear();
    body = BodyInput();
    body.limit = limit;
    std::unique_ptr<char[]> block(new char[kBlock]);
    std::size_t searched = 0; // the start of the first line not yet looked at
    for (;;) {
        std::size_t got = 0;
        if (!read_block(body, block.get(), kBlock, got, error, trouble))
            return false;
        if (got == 0)
            return true; // no blank line: all of it is the header section
        head.append(block.get(), got);
        const std::size_t end = header_end(head, searched);
        if (end != std::string::npos) {
            body.follows = true;
            body.leftover.assign(head, end, std::string::npos);
            head.resize(end);
            note_body_offset(body);
            return true;
        }
        const std::size_t lastLine = head.rfind('\n');
        searched = lastLine == std::string::npos ? 0 : lastLine + 1;
    }
}

namespace {

// The rest of the body, block by block with CR LF line ends (the wire form's rule: a bare CR or LF
// becomes CR LF, wire_form.h), each converted piece handed to `take` (the closing CR LF of a body
// that lacks one last); false when a read or `take` fails.
bool convert_body(BodyInput& body, const std::function<bool(const std::string&)>& take, std::string& error,
                  Trouble& trouble)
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
        if (!take(out) || !read_block(body, block.get(), kBlock, got, error, trouble))
            return false;
        if (got == 0)
            break;
    }
    out.clear();
    crlf.Finish();
    if (!crlf.AtLineStart())
        out += "\r\n";
    return out.empty() || take(out);
}

} // namespace

bool read_body_into(BodyInput& body, std::string& message, std::string& error, Trouble& trouble)
{
    if (!body.follows)
        return true;
    if (!convert_body(body, [&message](const std::string& piece) { message += piece; return true; }, error,
                      trouble)) {
        std::string().swap(message);
        return false;
    }
    body.follows = false;
    return true;
}

bool read_body_block(BodyInput& body, char* block, std::size_t capacity, std::size_t& got, std::string& error,
                     Trouble& trouble)
{
    got = 0;
    if (!body.follows)
        return true;
    if (!body.leftover.empty()) {
        got = std::min(capacity, body.leftover.size());
        std::memcpy(block, body.leftover.data(), got);
        body.leftover.erase(0, got);
        return true;
    }
    return read_block(body, block, capacity, got, error, trouble);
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
