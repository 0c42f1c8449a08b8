// One SMTP connection and the mail transactions on it. libcurl does what is hard to get right:
// the connection, TLS (implicit or STARTTLS, with verification), EHLO and SASL, run with
// CURLOPT_CONNECT_ONLY. The envelope and the data phase are spoken here over curl_easy_send and
// curl_easy_recv: MAIL, RCPT and DATA (RFC 5321), pipelined when the server announces PIPELINING
// (RFC 2920), with SIZE= (RFC 1870), BODY=8BITMIME (RFC 6152), SMTPUTF8 (RFC 6531) and the DSN
// parameters NOTIFY, RET and ENVID (RFC 3461) when announced and needed, the message dot-stuffed as it streams (RFC 5321 section 4.5.2), then
// RSET before the next mail on the same connection and QUIT at the end. Nothing is printed: the
// trace goes to a sink, and every failure comes back as a value.
#ifndef QELMAIL_SMTP_SESSION_H
#define QELMAIL_SMTP_SESSION_H

#include "message/dsn.h"
#include "smtp/connect_options.h"
#include "smtp/smtp_dialogue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef void CURL;

namespace qelmail {

enum class TlsChoice { Implicit, StartTls, None };

// Where the server is and who logs in. Two accounts that compare equal (the timeout aside) may share
// a connection.
struct SmtpAccount {
    std::string host;
    std::string port; // empty: the scheme's default
    TlsChoice tls = TlsChoice::StartTls;
    std::string caFile;
    std::string userName; // empty: no authentication
    std::string password;
    std::string oauth2Token;
    long timeout = 60; // seconds: the connect, each wait for a reply, any stall of the upload
    ConnectOptions connect; // EHLO name, pin, client certificate, proxy, ...

    bool operator==(const SmtpAccount& other) const;
    bool operator!=(const SmtpAccount& other) const { return !(*this == other); }
};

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
};

enum class SmtpStatus {
    Ok,
    Temporary, // a 4xx reply, a timeout, a connection that went away: worth trying again later
    Permanent, // a 5xx reply, or a failure that a retry would not change (TLS, certificate)
    LoginRefused, // the server refused the credentials
    Local,     // the message source failed during the upload: the transfer was dropped
    Protocol   // the server sent a line that is no SMTP reply: it speaks something else
};

struct RecipientReply {
    std::string address;
    long code = 0;     // 0: never answered (the transaction ended before)
    std::string reply; // for a refusal: the code, then the text of every line of the reply
};

struct SessionResult {
    SmtpStatus status = SmtpStatus::Ok;
    int curlCode = 0;      // libcurl's code; for the part spoken here the nearest libcurl code
    long smtpCode = 0;     // the code of the reply that decided, 0 when none
    std::string reply;     // that reply's last line, as sent
    std::string command;   // the command it answered ("" for the greeting), credentials never kept
    std::string errorText; // libcurl's error buffer, or what went wrong locally
    bool sawReply = false; // the server sent anything at all, its greeting included
    bool noHandle = false; // libcurl could not be set up, or could not make a handle
    bool authSent = false; // an AUTH command went out (without one, a refused login means no
                           // mechanism in common)
    bool tooLarge = false; // the message is larger than the server's SIZE: none of it was sent
    std::uint64_t serverSize = 0; // that SIZE
    std::string authOffer;        // the AUTH mechanisms of the EHLO reply, when the login failed
    std::string serverKeyPin;     // the key the server showed, when it did not match the pin
    std::string notSmtp;          // the line that is no SMTP reply, as sent; "" when none
    // The server asked for a client certificate and dropped the connection once the handshake was
    // done, before a word over TLS: it refused the certificate (or its absence), for good.
    bool certificateRefused = false;
    // A login was given, but libcurl sent no AUTH because the EHLO reply offers none (libcurl then
    // goes on unauthenticated): the connection was closed with QUIT before MAIL.
    bool loginUnused = false;
    bool smtpUtf8Missing = false; // stopped before MAIL: an address needs SMTPUTF8, not announced
    std::vector<RecipientReply> recipients; // every recipient of the transaction, in order
    // Each refused recipient and the server's reply (its lines joined), in the order asked; made
    // before the message goes, so that nothing is left to make once the server has taken it.
    std::vector<std::pair<std::string, std::string>> refused;

    bool ok() const { return status == SmtpStatus::Ok; }
};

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

    // Connects and logs in, unless a connection to the same account is open (then nothing is sent;
    // Send connects again should the server have closed it meanwhile). A connection to another
    // account is closed first. With `needSmtpUtf8` a new connection stops after EHLO, before AUTH,
    // when the server does not announce SMTPUTF8 (RFC 6531).
    SessionResult Open(const SmtpAccount& account, bool needSmtpUtf8 = false);
    bool IsOpen() const { return m_curl != nullptr; }
    const SmtpExtensions& Extensions() const { return m_extensions; }
    // The lines of the server's greeting on the open connection, as sent.
    const std::vector<std::string>& Greeting() const { return m_greeting; }
    // "VERSION / CIPHER" of the TLS session, "" without TLS.
    const std::string& Tls() const { return m_tls; }
    // libcurl's handle of the open connection (for its TLS and certificate information).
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
    SessionResult Connect(const SmtpAccount& account, bool needSmtpUtf8);
    SessionResult Transact(const SmtpEnvelope& envelope, MessageSource& source);
    void RefuseUnusedLogin(SessionResult& result);
    bool StillOpen();
    void Drop();
    bool SendEnvelope(const SmtpEnvelope& envelope, const MessageSource& source, SessionResult& result, Reply& data);
    bool CheckEnvelope(const SmtpEnvelope& envelope, const std::vector<std::string>& commands,
                       const std::vector<Reply>& replies, std::size_t mail, SessionResult& result);
    bool SendCommands(const std::vector<std::string>& commands, std::vector<Reply>& replies, bool allowPartial,
                      SessionResult& result);
    bool Exchange(const std::string& command, Reply& reply, SessionResult& result);
    // `reply`: the answer to a DATA already sent in the envelope's group; code 0 when none was.
    bool SendData(MessageSource& source, Reply reply, SessionResult& result);
    bool OverServerSize(const MessageSource& source, SessionResult& result) const;
    bool StreamMessage(MessageSource& source, SessionResult& result);
    bool WriteAll(const char* data, std::size_t size, bool collectReplies, SessionResult& result);
    bool WriteStuffed(const char* data, std::size_t size, SessionResult& result);
    bool Flush(SessionResult& result);
    bool ReadReply(Reply& reply, SessionResult& result, bool successText = true);
    static void KeepReplyLine(Reply& reply, std::string_view line, bool last);
    bool Receive(bool wait, SessionResult& result);
    int Wait(short events, SessionResult& result);
    void Fail(SessionResult& result, int curlCode, const std::string& command, const std::string& text);
    void FailLocal(SessionResult& result, const std::string& text);
    void FailOnReply(SessionResult& result, const std::string& command, const Reply& reply, int curlCode);
    std::string MailCommand(const SmtpEnvelope& envelope, const MessageSource& source) const;
    std::string RcptCommand(const SmtpEnvelope& envelope, const std::string& recipient) const;
    void Trace(char direction, const std::string& line) const noexcept;
    void TraceReply(std::string_view line) const noexcept;

    CURL* m_curl = nullptr;
    SmtpAccount m_account;
    SmtpExtensions m_extensions;
    std::vector<std::string> m_greeting;
    std::string m_tls;
    TraceSink m_trace;
    ProgressSink m_progress;
    bool m_used = false;        // a transaction has run on this connection: RSET before the next
    std::string m_in;           // received bytes not yet taken as reply lines
    std::string m_out;          // small pieces of the data stream gathered into one write
    char m_previous[2] = {'\r', '\n'}; // the last two bytes of the data so far (a line start at first)
    std::uint64_t m_sent = 0;   // message bytes written in this data phase
    std::uint64_t m_total = 0;
    std::string m_lastCommand;  // the command whose reply is awaited or read last
    long m_wait = 60;           // seconds any one wait may take (shorter for the last QUIT)
    std::chrono::steady_clock::time_point m_lastMove; // the last byte written or read
};

} // namespace qelmail

#endif
