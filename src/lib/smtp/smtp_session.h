// One SMTP connection and the dialogue on it, all spoken here but what libcurl does best: the
// connection, TLS (implicit or STARTTLS, with verification) and EHLO (smtp_connection.h). Over
// curl_easy_send and curl_easy_recv the session speaks AUTH (smtp_auth.h: PLAIN, LOGIN, XOAUTH2,
// OAUTHBEARER, never shown in the trace and only ever inside TLS), then MAIL, RCPT and DATA
// (RFC 5321), pipelined when the server announces PIPELINING (RFC 2920), with SIZE= (RFC 1870),
// BODY=8BITMIME (RFC 6152), SMTPUTF8 (RFC 6531) and the DSN parameters NOTIFY, RET and ENVID
// (RFC 3461) when announced and needed, the message dot-stuffed as it streams (RFC 5321 section
// 4.5.2; under TLS its records gathered into large writes, tls_write_buffer.h), then RSET before
// the next mail on the same connection and QUIT at the end, after a refused login or a check as
// well. Every reply is bounded as a whole, in time and in size; a reply out of turn breaks the
// connection, never a mail. Nothing is printed: the trace goes to a sink, and every failure comes
// back as one value (smtp_failure.h).
#ifndef QELMAIL_SMTP_SESSION_H
#define QELMAIL_SMTP_SESSION_H

#include "message/dsn.h"
#include "smtp/smtp_connection.h"
#include "smtp/smtp_dialogue.h"
#include "smtp/smtp_failure.h"
#include "smtp/tls_write_buffer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelmail {

// Message bytes handed out in chunks, so that composition can stream into the data phase.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    // The exact number of bytes the chunks will add up to, known before the first one.
    virtual std::uint64_t Size() const = 0;
    // The next bytes, valid until the next call; an empty chunk once everything was given. False
    // when the source failed (a file that cannot be read any more, or changed its size); `error`
    // then says why in one line.
    virtual bool NextChunk(const char*& data, std::size_t& size, std::string& error) = 0;
    // What failed when NextChunk did, for the failure line (an attachment's path); "" when the
    // source has no parts to name.
    virtual std::string FailedPart() const { return ""; }
    // The body holds bytes above 127 (then BODY=8BITMIME is asked for where the server offers it,
    // RFC 6152); 8-bit header text means UTF-8 addresses, announced with SMTPUTF8 instead.
    virtual bool EightBit() const = 0;
};

// True when any of the bytes is above 127.
bool has_eight_bit(const char* data, std::size_t size);

// A whole message in memory, given as one chunk.
class StringSource : public MessageSource {
public:
    explicit StringSource(const std::string& message) : m_message(message) {}
    std::uint64_t Size() const override { return m_message.size(); }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    bool EightBit() const override;

private:
    const std::string& m_message;
    bool m_given = false;
};

struct SmtpEnvelope {
    std::string sender; // the reverse path without angle brackets; empty for the null path
    std::vector<std::string> recipients;
    bool smtpUtf8 = false;     // an address is UTF-8: SMTPUTF8 is required
    bool allowPartial = false; // send to the accepted recipients when others are refused
    DsnRequest dsn;            // sent only where the server announces DSN (RFC 3461)
    // No other mail follows on this connection: where the server announces PIPELINING, QUIT goes
    // in the same write as the end of data (RFC 2920 section 3.1 lets it end a group), both
    // replies are read in order, the first one decides, and the connection is released.
    bool lastOnConnection = false;
};

struct SessionResult {
    SmtpFailure failure; // cause None: no failure
    // Every recipient of the transaction, in order, with its reply (code 0: never answered); made
    // before the message goes, so that nothing is left to make once the server has taken it.
    std::vector<RecipientResult> recipients;

    bool ok() const { return failure.ok(); }
};

// For tests only: when set, the last write of a data phase stops just past the end of data while
// QUIT's bytes remain, this is called with the socket (to wait for the server's answer), and the
// write goes on as if the socket had been full.
using EndOfDataSeam = void (*)(int socket);
extern EndOfDataSeam g_endOfDataSeam;

// The trace: lines "* text", "> command" and "< reply", credentials replaced by "<redacted>".
// Message data is never given to it.
using TraceSink = std::function<void(const std::string& line)>;
// Bytes of the message written so far, and the total, during the data phase.
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

class SmtpSession {
public:
    SmtpSession() = default;
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    void SetTrace(TraceSink sink) { m_trace = std::move(sink); }
    void SetProgress(ProgressSink sink) { m_progress = std::move(sink); }
    // The last line of the server's answer to the end of data of the last mail it took, as sent
    // (escape before showing); empty when the last transaction delivered nothing.
    const std::string& TakenReply() const { return m_takenReply; }

    // Connects and logs in, unless a connection to the same account is open (then nothing is sent;
    // Send connects again should the server have closed it meanwhile). A connection to another
    // account is closed first. With `needSmtpUtf8` a new connection ends with QUIT after EHLO,
    // before AUTH, when the server does not announce SMTPUTF8 (RFC 6531). A login uses the mechanism
    // of SmtpAccount::authMechanism or the one choose_mechanism picks from the server's offer; a
    // refused one fails with FailureCause::LoginRefused (the server's reply kept, the connection
    // closed with QUIT), a login the server offers nothing for with NoMechanism or NoAuthOffered
    // (the offer kept in failure.authOffer).
    SessionResult Open(const SmtpAccount& account, bool needSmtpUtf8 = false);
    bool IsOpen() const { return m_curl != nullptr; }
    const SmtpExtensions& Extensions() const { return m_extensions; }
    // The greeting and the TLS session of the open connection.
    const ConnectFacts& Facts() const { return m_facts; }
    // libcurl's handle of the open connection (for its certificate chain).
    CURL* Handle() const { return m_curl; }

    // One mail transaction on the open connection (Open first). On a connection that already
    // carried a transaction, RSET goes first; a connection the server has closed since is opened
    // again. After a failure in the data phase the connection is dropped without the final
    // CRLF.CRLF, so that the server keeps nothing.
    SessionResult Send(const SmtpEnvelope& envelope, MessageSource& source);

    // QUIT, then releases the connection. Nothing happens when none is open.
    void Close() noexcept;

private:
    struct Reply {
        long code = 0;
        std::string last;   // the last line, as sent (kept for a reply that is no success)
        std::string joined; // the code, then the text of every line (likewise)
    };
    enum class Link { Open, Closed, Unasked }; // Unasked: the server sent bytes nobody asked for
    SessionResult Connect(const SmtpAccount& account, bool needSmtpUtf8);
    void Authenticate(SessionResult& result);
    bool SaslExchange(const std::string& mechanism, std::vector<std::string>& responses, Reply& reply,
                      SessionResult& result);
    SessionResult Transact(const SmtpEnvelope& envelope, MessageSource& source);
    Link CheckLink();
    bool NothingUnasked(SessionResult& result);
    void Drop();
    void Release() noexcept;
    void AwaitQuitReply() noexcept;
    bool SendEnvelope(const SmtpEnvelope& envelope, const MessageSource& source, SessionResult& result, Reply& data);
    bool CheckEnvelope(const SmtpEnvelope& envelope, const std::vector<std::string>& commands,
                       const std::vector<Reply>& replies, std::size_t mail, SessionResult& result);
    bool SendCommands(const std::vector<std::string>& commands, std::vector<Reply>& replies, bool allowPartial,
                      SessionResult& result);
    bool Exchange(const std::string& command, Reply& reply, SessionResult& result);
    bool ExchangeSecret(std::string& secret, Reply& reply, SessionResult& result);
    // `reply`: the answer to a DATA already sent in the envelope's group; code 0 when none was.
    // With `quit`, QUIT follows the end of data in the same write.
    bool SendData(MessageSource& source, Reply reply, bool quit, SessionResult& result);
    bool OverServerSize(const MessageSource& source, SessionResult& result);
    bool StreamMessage(MessageSource& source, SessionResult& result);
    bool WriteAll(const char* data, std::size_t size, bool collectReplies, SessionResult& result);
    TlsWriteBuffer::Status WriteSome(const char* data, std::size_t size, std::size_t& n, SessionResult& result);
    // `answerable`: the end of data is written, so the server may be answering it.
    bool AwaitWritable(bool collectReplies, bool answerable, SessionResult& result);
    bool FlushTlsWrites(SessionResult& result);
    void NoteTlsProgress();
    bool WriteStuffed(const char* data, std::size_t size, SessionResult& result);
    bool Flush(SessionResult& result);
    bool ReadReply(Reply& reply, SessionResult& result, bool successText = true);
    bool BadReply(SessionResult& result, FailureCause cause, std::string_view line, const std::string& detail);
    static void KeepReplyLine(Reply& reply, std::string_view line, bool last);
    bool Receive(bool wait, SessionResult& result, std::chrono::steady_clock::time_point deadline);
    int Wait(short events, SessionResult& result, std::chrono::steady_clock::time_point deadline);
    void Fail(SessionResult& result, FailureCause cause, int curlCode, const std::string& command,
              const std::string& detail);
    void FailOnReply(SessionResult& result, const std::string& command, const Reply& reply, int curlCode);
    std::string MailCommand(const SmtpEnvelope& envelope, const MessageSource& source) const;
    std::string RcptCommand(const SmtpEnvelope& envelope, const std::string& recipient) const;
    void Trace(char direction, const std::string& line) const noexcept;
    void TraceReply(std::string_view line) const noexcept;

    CURL* m_curl = nullptr;
    SmtpAccount m_account;
    SmtpExtensions m_extensions;
    ConnectFacts m_facts;
    TraceSink m_trace;
    ProgressSink m_progress;
    bool m_used = false;        // a transaction has run on this connection: RSET before the next
    std::string m_in;           // received bytes not yet taken as reply lines
    std::string m_takenReply;   // the last line of the 2xx answer to the end of data, as sent
    std::string m_out;          // small pieces of the data stream gathered into one write
    TlsWriteBuffer m_tlsWrites; // the data phase's TLS records, gathered into large writes
    std::uint64_t m_tlsMoved = 0; // what m_tlsWrites had sent when last looked at
    char m_previous[2] = {'\r', '\n'}; // the last two bytes of the data so far (a line start at first)
    std::uint64_t m_sent = 0;   // message bytes written in this data phase
    // In the last write of the data phase, the offset just past the end of data: once that much is
    // written the server may answer (QUIT follows in the same write), which is then no reply out of
    // turn.
    std::size_t m_answerableFrom = static_cast<std::size_t>(-1);
    std::uint64_t m_total = 0;
    std::string m_lastCommand;  // the command whose reply is awaited or read last
    SmtpStage m_stage = SmtpStage::None; // where the dialogue is, for the failure
    long m_wait = 60;           // seconds a reply as a whole, or a stall of the upload, may take
    std::chrono::steady_clock::time_point m_lastMove; // the last byte written (or read while writing)
};

} // namespace qelmail

#endif
