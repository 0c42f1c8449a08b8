// The -bs session's standard input: bounded lines with bounded waits, and one mail's data read
// from them a line at a time as the spool takes it.
#include "sendmail/smtp_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

constexpr std::size_t kMaxTextLine = 1000;    // RFC 5321 section 4.5.3.1.6, CR LF included
constexpr int kWaitMilliseconds = 300 * 1000; // RFC 5321 section 4.5.3.2.7: five minutes

} // namespace

SmtpInput::Result SmtpInput::ReadLine(std::size_t limit, std::string& line, bool& tooLong, bool& bareLf)
{
    line.clear();
    tooLong = bareLf = false;
    for (;;) {
        const char* const at = m_buffer + m_at;
        const std::size_t left = m_size - m_at;
        const char* const lf = static_cast<const char*>(std::memchr(at, '\n', left));
        const std::size_t run = lf ? static_cast<std::size_t>(lf - at) : left;
        const std::size_t room = limit > line.size() ? limit - line.size() : 0;
        tooLong = tooLong || run > room;
        line.append(at, std::min(run, room));
        if (run > 0)
            m_last = at[run - 1];
        m_at += run;
        if (lf) {
            ++m_at;
            bareLf = m_last != '\r';
            if (!bareLf && !line.empty() && line.back() == '\r')
                line.pop_back();
            m_last = '\n';
            return Result::Line;
        }
        const Result filled = Fill();
        if (filled != Result::Line)
            return filled;
    }
}

SmtpInput::Result SmtpInput::Fill()
{
    m_at = m_size = 0;
    pollfd p{0, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, kWaitMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Result::Stalled;
        const ssize_t got = ::read(0, m_buffer, sizeof m_buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Result::End;
        m_size = static_cast<std::size_t>(got);
        return Result::Line;
    }
}

SmtpInput::Result MailData::ReadDataLine(std::string& line, bool& tooLong, bool& bareLf)
{
    const SmtpInput::Result got = m_in.ReadLine(kMaxTextLine, line, tooLong, bareLf);
    if (got != SmtpInput::Result::Line) {
        m_lost = got;
        return got;
    }
    ++m_number;
    m_ended = line == "." && !bareLf && !m_afterBareLf;
    m_afterBareLf = bareLf;
    return got;
}

MailData::Next MailData::NextLine(std::string& line)
{
    if (m_ended)
        return Next::End;
    bool tooLong = false, bareLf = false;
    if (!m_fault.empty() || m_lost != SmtpInput::Result::Line ||
        ReadDataLine(line, tooLong, bareLf) != SmtpInput::Result::Line)
        return Next::Stop;
    if (m_ended)
        return Next::End;
    if (!line.empty() && line[0] == '.')
        line.erase(0, 1);
    const std::string where = "line " + std::to_string(m_number);
    if (bareLf || line.find('\r') != std::string::npos)
        return Refuse("554 5.6.0 " + where + " holds a bare " + (bareLf ? "LF" : "CR") + ": lines end with CR LF");
    if (tooLong || line.size() > kMaxTextLine - 2)
        return Refuse("554 5.6.0 " + where + " is longer than 998 octets");
    m_size += line.size() + 2;
    if (m_size > m_maxSize)
        return Refuse("552 5.3.4 the message is larger than " + std::to_string(m_maxSize) + " octets");
    return Next::Line;
}

MailData::Next MailData::Refuse(const std::string& reply)
{
    m_fault = reply;
    return Next::Stop;
}

bool MailData::ReadHead(std::string& head)
{
    head.clear();
    std::string line;
    for (;;) {
        const Next next = NextLine(line);
        if (next != Next::Line)
            return next == Next::End;
        head += line;
        head += "\r\n";
        if (line.empty()) {
            m_bodyFollows = true;
            return true;
        }
    }
}

bool MailData::ReadBody(char* block, std::size_t capacity, std::size_t& got, std::string& error)
{
    got = 0;
    while (got < capacity) {
        if (m_handed == m_line.size()) {
            const Next next = NextLine(m_line);
            m_handed = 0;
            if (next != Next::Line)
                m_line.clear();
            if (next == Next::End)
                break;
            if (next == Next::Stop) {
                m_lossTold = m_fault.empty();
                error = m_lossTold ? LossText() : "the SMTP client's data is refused: " + m_fault.substr(10);
                return false;
            }
            m_line += "\r\n";
        }
        const std::size_t n = std::min(capacity - got, m_line.size() - m_handed);
        std::memcpy(block + got, m_line.data() + m_handed, n);
        got += n;
        m_handed += n;
    }
    return true;
}

std::string MailData::LossText() const
{
    return std::string("the SMTP client ") + (m_lost == SmtpInput::Result::End ? "went away" : "stalled") +
           " in the middle of a mail; nothing of it was sent";
}

bool MailData::Drain()
{
    std::string line;
    bool tooLong = false, bareLf = false;
    while (!m_ended)
        if (m_lost != SmtpInput::Result::Line || ReadDataLine(line, tooLong, bareLf) != SmtpInput::Result::Line)
            return false;
    return true;
}

} // namespace qelmail
