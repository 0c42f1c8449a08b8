// Sendmail mode's first attempt: the message (the prepared header section, then the body as it
// comes from standard input or a -bs client) streams to the server as it is read, never held whole
// and never written out first. Where a retry or the queue may need it, it is kept all the same:
// standard input that is a regular file is read again after a failed attempt, into the spool file,
// checked against a digest (XXH3, 128 bits) of the body that attempt took; any other input cannot
// be read again, so its bytes go into the spool file (CR LF line ends) as they are handed to the
// server, and after a failure the rest of the input follows them there. Nothing read is lost, and
// a mail is queued whole or not at all.
#ifndef QELMAIL_STDIN_STREAM_H
#define QELMAIL_STDIN_STREAM_H

#include "delivery/spool.h"
#include "delivery/trouble.h"
#include "sendmail/message_spool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qelmail {

class LineEnds;

class StreamedMessage : public FirstAttempt {
public:
    // `head`: the prepared header section, or the whole prepared message; `body`: the rest of the
    // input. `keep`: the spool (open) to keep the message in for a retry or the queue; null when
    // neither can need it.
    StreamedMessage(const std::string& head, BodyInput& body, Spool* keep);
    ~StreamedMessage() override;
    StreamedMessage(const StreamedMessage&) = delete;
    StreamedMessage& operator=(const StreamedMessage&) = delete;

    bool Send(CQelSmtpMail& mail) override;
    bool Settle(CQelSmtpMail& mail, bool needed, HeldMessage& held, std::string& error) override;
    // Why the input failed, when it did: its trouble (None when it did not) and line.
    Trouble InputTrouble() const { return m_trouble; }
    const std::string& InputError() const { return m_inputError; }

private:
    struct Digest;
    // The reader the library takes (CQelSmtpMail::MessageReader).
    bool Read(char* block, std::size_t capacity, std::size_t& got, std::string& error);
    // Hands out the header section, then the body; `got` 0 at the end.
    bool Next(char* block, std::size_t capacity, std::size_t& got, std::string& error);
    // The body's next raw block into m_raw, converted to CR LF into m_converted and written to the
    // spool; with `last`, the end of the input was reached (and the last line end made).
    bool Keep(std::size_t capacity, bool& last, std::string& error);
    bool Restart();
    void WriteOut(const char* data, std::size_t size);
    bool ReadAgain(std::string& error);
    bool Fail(const Problem& p, std::string& error);

    const std::string& m_head;
    BodyInput& m_body;
    Spool* m_spool;
    const bool m_tee;      // the bytes go into the spool as they are handed on
    std::size_t m_headGiven = 0;
    bool m_ended = false;  // the end of the input was read
    bool m_finished = false; // and handed on, with the last line end
    std::uint64_t m_written = 0; // octets in the spool file
    std::string m_converted;
    std::unique_ptr<LineEnds> m_crlf; // into m_converted
    std::unique_ptr<char[]> m_raw;
    std::unique_ptr<Digest> m_digest; // of the body as taken, for input that is read again
    Trouble m_trouble = Trouble::None;
    std::string m_inputError;
    std::string m_spoolError; // the spool file could not be written
};

} // namespace qelmail

#endif
