// What the -bs session reads from standard input: command lines, and the data of a mail from its
// 354 to the line "." that ends it, each within a bound of length and of time. The data is handed
// on a piece at a time (the header section, then blocks of the body), so a mail is never held whole.
#ifndef QELMAIL_SMTP_INPUT_H
#define QELMAIL_SMTP_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// Lines from standard input, each read up to its LF; a wait for input is bounded by five minutes
// (RFC 5321 section 4.5.3.2.7).
class SmtpInput {
public:
    enum class Result { Line, End, Stalled };
    // One line, its CR LF taken off. At most `limit` octets of it are kept: the rest is read and
    // dropped (`tooLong`). `bareLf`: the LF did not come after a CR, and is the only byte taken off.
    Result ReadLine(std::size_t limit, std::string& line, bool& tooLong, bool& bareLf);

private:
    Result Fill();

    char m_buffer[65536];
    std::size_t m_at = 0, m_size = 0;
    char m_last = '\n'; // the last byte read
};

// The data of one mail, read from just after the 354 reply: it ends only with the line "." that
// CR LF ends and CR LF comes before (RFC 5321 sections 4.1.1.4 and 2.3.8: a bare CR or LF ends
// nothing), and its dot-stuffing is undone (section 4.5.2). A bare CR or LF, a line over 998
// octets or a message over `maxSize` octets refuses the mail: Fault() is then the reply, and
// nothing more of the data is handed on.
class MailData {
public:
    MailData(SmtpInput& in, std::uint64_t maxSize) : m_in(in), m_maxSize(maxSize) {}

    // The header section, up to and with the first empty line (all of the data when it has none),
    // CR LF line ends. False when the input ends or stalls first, or on a fault.
    bool ReadHead(std::string& head);
    // A body follows the header section.
    bool BodyFollows() const { return m_bodyFollows; }
    // Up to `capacity` octets of the body, CR LF line ends; `got` is 0 at the end of the data.
    // False with `error` (one line) when the input ends or stalls first, or on a fault.
    bool ReadBody(char* block, std::size_t capacity, std::size_t& got, std::string& error);
    // Reads whatever is left of the data and drops it. False when the input ends or stalls first.
    bool Drain();

    const std::string& Fault() const { return m_fault; }
    // The input ended or stalled before the end of the data: the line that says so, and whether
    // ReadBody has handed it on already.
    std::string LossText() const;
    bool LossTold() const { return m_lossTold; }

private:
    enum class Next { Line, End, Stop };
    // The next line as it came, the end of the data noted; counted.
    SmtpInput::Result ReadDataLine(std::string& line, bool& tooLong, bool& bareLf);
    // The next line of the message, dot-stuffing undone and checked.
    Next NextLine(std::string& line);
    Next Refuse(const std::string& reply);

    SmtpInput& m_in;
    const std::uint64_t m_maxSize;
    std::uint64_t m_size = 0;     // octets of the message so far
    std::size_t m_number = 0;     // lines read
    bool m_afterBareLf = false;   // the line before ended in a bare LF
    bool m_ended = false;         // the line that ends the data was read
    bool m_bodyFollows = false;
    SmtpInput::Result m_lost = SmtpInput::Result::Line; // End or Stalled once the input is lost
    bool m_lossTold = false;
    std::string m_fault;
    std::string m_line;           // the body line being handed on, its CR LF included
    std::size_t m_handed = 0;     // how much of it is
};

} // namespace qelmail

#endif
