// One SMTP connection and the dialogue on it, all spoken here but what libcurl does best: the
// connection, TLS (implicit or STARTTLS, with verification) and EHLO (smtp_connection.h). Over
// curl_easy_send and curl_easy_recv the session speaks AUTH (smtp_auth.h: PLAIN, LOGIN, XOAUTH2,
// OAUTHBEARER, never shown in the trace and only ever inside TLS), then MAIL, RCPT and DATA
// (RFC 5321), pipelined when the server announces PIPELINING (RFC 2920), with SIZE= (RFC 1870),
// BODY=8BITMIME (RFC 6152), SMTPUTF8 (RFC 6531) and the DSN parameters NOTIFY, RET and ENVID
// (RFC 3461) when announced and needed, the message in its one wire form as it streams
// (data_writer.h), as one BDAT chunk where CHUNKING is announced (RFC 3030; smtp_chunking.cpp),
// then RSET before
// the next mail on the same connection and QUIT at the end, after a refused login or a check as
// well. Every reply is bounded as a whole, in time and in size; a reply out of turn breaks the
// connection, never a mail. Nothing is printed: the trace goes to a sink, and every failure comes
// back as one value (smtp_failure.h). The bytes below the dialogue are the link's (smtp_link.h), the
// replies are read by reply_reader.h. The same session speaks LMTP (RFC 2033; lmtp_session.cpp).
#ifndef QELMAIL_SMTP_SESSION_H
#define QELMAIL_SMTP_SESSION_H

#include "message/dsn.h"
#include "smtp/smtp_auth.h"
#include "smtp/smtp_connection.h"
#include "smtp/smtp_dialogue.h"
#include "smtp/data_writer.h"
#include "smtp/message_source.h"
#include "smtp/reply_reader.h"
#include "smtp/smtp_failure.h"
#include "smtp/smtp_link.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelmail {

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

// The seconds the answer to the end of data is awaited, from when its last byte was written:
// RFC 5321 section 4.5.3.2.6 asks 10 minutes at least, since a client that gives up sooner leaves a
// mail the server may have taken, and sends it again; a longer timeout is kept.
long end_of_data_wait(long timeout);
// For tests only: those 10 minutes, made shorter.
extern long g_endOfDataWait;

// Measures `source` in wire form (measure_wire) before anything of it is sent: a failure when it
// cannot be read (SourceFailed) or has a line too long for SMTP (LineTooLong); cause None else.
SmtpFailure measure_message(MessageSource& source, WireSize& size);

class SmtpSession {
public:
    SmtpSession() = default;
    ~SmtpSession();
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;

    void SetTrace(TraceSink sink) { m_trace = std::move(sink); }
    void SetProgress(ProgressSink sink) { m_progress = std::move(sink); }
    // Called just before the end of data goes out: from then on the server may have the mail.
    void SetEndOfDataNotice(std::function<void()> notice) { m_endOfData = std::move(notice); }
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
    bool IsOpen() const { return m_link.Handle() != nullptr; }
    const SmtpExtensions& Extensions() const { return m_extensions; }
    // The greeting and the TLS session of the open connection.
    const ConnectFacts& Facts() const { return m_facts; }
    // libcurl's handle of the open connection (for its certificate chain).
    CURL* Handle() const { return m_link.Handle(); }

    // One mail transaction on the open connection (Open first). On a connection that already
    // carried a transaction, RSET goes first; a connection the server has closed since is opened
    // again. After a failure in the data phase the connection is dropped without the final
    // CRLF.CRLF, so that the server keeps nothing.
    SessionResult Send(const SmtpEnvelope& envelope, MessageSource& source);
    // The same for a message measure_message has measured already.
    SessionResult Send(const SmtpEnvelope& envelope, MessageSource& source, const WireSize& measured);

    // ETRN (RFC 1985) on the open connection: the server is asked to run its queue for `node`
    // (checked by the caller); 250 to 253 are success, anything else a refusal.
    SessionResult RunQueue(const std::string& node);

    // QUIT, then releases the connection. Nothing happens when none is open.
    void Close() noexcept;

private:
    enum class Link { Open, Closed, Unasked }; // Unasked: the server sent bytes nobody asked for
    SessionResult Connect(const SmtpAccount& account, bool needSmtpUtf8);
    void Authenticate(SessionResult& result);
    bool SaslExchange(const std::string& mechanism, SaslConversation& talk, Reply& reply,
                      SessionResult& result);
    SessionResult Transact(const SmtpEnvelope& envelope, MessageSource& source, const WireSize& measured);
    Link CheckLink();
    bool NothingUnasked(SessionResult& result);
    void Drop();
    void Release() noexcept;
    void AwaitQuitReply() noexcept;
    bool SendEnvelope(const SmtpEnvelope& envelope, const MessageSource& source, SessionResult& result, Reply& data);
    // `from`: the first of the replies before the recipients' that counts (past RSET's, when it
    // does not matter).
    bool CheckEnvelope(const SmtpEnvelope& envelope, const std::vector<std::string>& commands,
                       const std::vector<Reply>& replies, std::size_t mail, SessionResult& result,
                       std::size_t from = 0);
    std::vector<std::string> EnvelopeCommands(const SmtpEnvelope& envelope, const MessageSource& source,
                                              std::size_t& mail, SessionResult& result) const;
    bool Fits() const;
    bool Chunked() const;
    bool OneAnswer(const SmtpEnvelope& envelope) const;
    bool ChunkInGroup(const SmtpEnvelope& envelope) const;
    std::string BdatCommand() const;
    bool SendInGroup(const SmtpEnvelope& envelope, MessageSource& source, bool quit, SessionResult& result);
    bool StreamMessage(DataWriter& writer, MessageSource& source, bool quit, bool pipelined, SessionResult& result);
    bool EndTransaction(const Reply& reply, bool quit, SessionResult& result);
    bool Greet(SessionResult& result);
    void ReserveDeliveryReplies();
    bool ReadDeliveryReplies(bool ready, bool quit, SessionResult& result);
    bool SendCommands(const std::vector<std::string>& commands, std::vector<Reply>& replies, bool allowPartial,
                      SessionResult& result);
    std::string TracedGroup(const std::vector<std::string>& commands) const;
    bool ReadReplies(const std::vector<std::string>& commands, std::vector<Reply>& replies, SessionResult& result);
    bool Exchange(const std::string& command, Reply& reply, SessionResult& result);
    bool ExchangeSecret(std::string& secret, Reply& reply, SessionResult& result);
    // `reply`: the answer to a DATA already sent in the envelope's group; code 0 when none was.
    // With `quit`, QUIT follows the end of data in the same write.
    bool SendData(MessageSource& source, Reply reply, bool quit, SessionResult& result);
    bool ReadEndOfDataReply(Reply& reply, SessionResult& result);
    bool OverServerSize(SessionResult& result);
    bool Write(const std::string& bytes, SmtpLink::WriteMode mode, SessionResult& result);
    bool ReadReply(Reply& reply, SessionResult& result);
    bool TakenDespiteSize(Reply& reply, std::string_view line);
    // Makes the session's failure of what the link reports; always false.
    bool Failed(SessionResult& result, const LinkFailure& f);
    void Fail(SessionResult& result, FailureCause cause, int curlCode, const std::string& command,
              const std::string& detail);
    void FailOnReply(SessionResult& result, const std::string& command, const Reply& reply, int curlCode);
    std::string MailCommand(const SmtpEnvelope& envelope, const MessageSource& source) const;
    std::string RcptCommand(const SmtpEnvelope& envelope, const std::string& recipient) const;
    void Trace(char direction, const std::string& line) const noexcept;
    void NoteEndOfData();

    SmtpAccount m_account;
    SmtpExtensions m_extensions;
    ConnectFacts m_facts;
    TraceSink m_trace;
    ProgressSink m_progress;
    std::function<void()> m_endOfData;
    SmtpLink m_link{m_trace};   // the connection's bytes; its handle is libcurl's
    bool m_used = false;        // a transaction has run on this connection: RSET before the next
    bool m_outOfStep = false;   // the answer to the end of data was too large to read whole
    std::string m_takenReply;   // the last line of the 2xx answer to the end of data, as sent
    Reply m_deliveryReply;      // LMTP: room for each recipient's reply after the data
    std::string m_lastTaken;    // LMTP: room for the last success's line among them
    WireSize m_size;            // the message of this transaction as measured in wire form
    std::string m_lastCommand;  // the command whose reply is awaited or read last
    SmtpStage m_stage = SmtpStage::None; // where the dialogue is, for the failure
};

} // namespace qelmail

#endif
