// The bytes of an SMTP connection, below the dialogue: writes that go on while bytes move (each
// stall at most the timeout), under TLS for a large message through the TLS write buffer
// (tls_write_buffer.h); reads into one bounded buffer; and the wait for the socket. What goes wrong
// comes back as a LinkFailure, which the session makes its failure.
#ifndef QELMAIL_SMTP_LINK_H
#define QELMAIL_SMTP_LINK_H

#include "qelmail/FailureKind.h"
#include "smtp/tls_write_buffer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qelmail {

using Clock = std::chrono::steady_clock;

// RFC 5321 section 4.5.3.1.5: a reply line is at most 512 octets, its CRLF included.
constexpr std::size_t kMaxReplyLine = 512;

// The trace: lines "* text", "> command" and "< reply", credentials replaced by "<redacted>".
// Message data is never given to it.
using TraceSink = std::function<void(const std::string& line)>;

// For tests only: when set, the last write of a data phase stops just past the end of data while
// QUIT's bytes remain, this is called with the socket (to wait for the server's answer), and the
// write goes on as if the socket had been full.
using EndOfDataSeam = void (*)(int socket);
extern EndOfDataSeam g_endOfDataSeam;

// What went wrong on the connection or in what the server sent.
struct LinkFailure {
    FailureCause cause = FailureCause::None;
    int curlCode = 0;
    std::string detail;
    // The server sent what breaks the dialogue (a reply too large, out of turn, of mixed codes, or
    // no SMTP at all): the line that did it (at most a reply line's length); the connection goes.
    bool breaks = false;
    std::string line;
    const char* command = nullptr; // the command to name, when not the one last sent
};

// The code of a line "ddd text" or "ddd-text", or 0 when it does not start with one.
long reply_code(std::string_view line);

class SmtpLink {
public:
    // Command: a line whose reply follows; Group: pipelined commands, whose replies are read as
    // they come so that neither side blocks; Data: the message, during which any byte from the
    // server is a reply out of turn, until the end of data is out.
    enum class WriteMode { Command, Group, Data };

    explicit SmtpLink(const TraceSink& trace) : m_trace(trace) {}
    void Attach(CURL* curl); // a new connection: nothing received yet
    void Detach() noexcept;  // libcurl's own TLS writes back, before libcurl closes the connection
    CURL* Handle() const { return m_curl; }
    void SetWait(long seconds) { m_wait = seconds; }
    long WaitSeconds() const { return m_wait; }
    // The last time bytes moved while writing.
    Clock::time_point LastMove() const { return m_lastMove; }

    // Received bytes not yet taken as reply lines.
    std::string& In() { return m_in; }
    // Reads what has arrived into In(); with `wait`, waits until something has (until `deadline`).
    bool Receive(bool wait, Clock::time_point deadline, LinkFailure& f);
    // True when the server sent nothing since it was last answered; else `f` says so with its line
    // and `detail`.
    bool NothingUnasked(const std::string& detail, LinkFailure& f);

    bool WriteAll(const char* data, std::size_t size, WriteMode mode, LinkFailure& f);
    // In the next Data write, the offset just past the end of data: from there the server may
    // answer (QUIT follows in the same write), which is then no reply out of turn.
    void SetAnswerableFrom(std::size_t at) { m_answerableFrom = at; }
    // A large message under TLS: its records gathered into large writes from here on, until
    // FlushTlsWrites; false (writes as before) where the connection cannot.
    bool BufferTlsWrites();
    // What the TLS buffer still holds goes out, then libcurl has the connection's writes again.
    bool FlushTlsWrites(LinkFailure& f);

    void TraceReply(std::string_view line) const noexcept;

private:
    TlsWriteBuffer::Status WriteSome(const char* data, std::size_t size, std::size_t& n, LinkFailure& f);
    bool AwaitWritable(WriteMode mode, bool answerable, LinkFailure& f);
    void NoteTlsProgress();
    int Wait(short events, Clock::time_point deadline, LinkFailure& f);
    int Socket() const;

    const TraceSink& m_trace;
    CURL* m_curl = nullptr;
    long m_wait = 60;           // seconds a stall of a write may take
    std::string m_in;
    TlsWriteBuffer m_tlsWrites; // the data phase's TLS records, gathered into large writes
    std::uint64_t m_tlsMoved = 0; // what m_tlsWrites had sent when last looked at
    std::size_t m_answerableFrom = static_cast<std::size_t>(-1);
    Clock::time_point m_lastMove;
};

} // namespace qelmail

#endif
