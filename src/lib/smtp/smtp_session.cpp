// One SMTP connection and its dialogue (see smtp_session.h): AUTH, the envelope, the data, QUIT,
// every reply bounded, every failure made once.
#include "smtp/smtp_session.h"

#include "smtp/reply_codes.h"
#include "smtp/smtp_auth.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace qelmail {

namespace {

// The answer to QUIT is awaited this long at most: the mail is delivered, or the login refused.
constexpr long kQuitGrace = 2;
std::string verb_of(const std::string& command) { return command.substr(0, command.find(' ')); }

// curl_global_init must not run in two threads at once, nor beside other libcurl calls; the first
// connection of the process runs it, once, and every later one waits for it. The library never
// calls curl_global_cleanup: an embedder may go on using libcurl.
CURLcode curl_ready()
{
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

} // namespace

long g_endOfDataWait = 600;

long end_of_data_wait(long timeout) { return std::max(timeout, g_endOfDataWait); }

SmtpSession::~SmtpSession() { Close(); }

SessionResult SmtpSession::Open(const SmtpAccount& account, bool needSmtpUtf8)
{
    if (IsOpen() && account == m_account) { // Send finds out whether it is still open
        m_account.timeout = account.timeout;
        m_link.SetWait(account.timeout);
        return SessionResult{};
    }
    Close();
    try {
        return Connect(account, needSmtpUtf8);
    } catch (...) {
        Drop();
        throw;
    }
}

SessionResult SmtpSession::Connect(const SmtpAccount& account, bool needSmtpUtf8)
{
    SessionResult result;
    m_account = account;
    m_link.SetWait(account.timeout);
    m_stage = SmtpStage::Connect;
    m_lastCommand.clear();
    const CURLcode ready = curl_ready();
    CURL* curl = ready == CURLE_OK ? curl_easy_init() : nullptr;
    if (!curl) {
        Fail(result, FailureCause::Setup, ready == CURLE_OK ? CURLE_FAILED_INIT : ready, "",
             ready == CURLE_OK ? "libcurl could not create a handle"
                               : std::string("libcurl could not be set up: ") + curl_easy_strerror(ready));
        return result;
    }
    m_link.Attach(curl);
    result.failure = connect_smtp(curl, account, &m_trace, m_extensions, m_facts);
    if (!result.ok()) {
        Drop();
        return result;
    }
    m_used = false;
    if (account.lmtp && !Greet(result))
        return result;
    if (needSmtpUtf8 && !m_extensions.smtpUtf8) {
        // Not libcurl's failure and not the server's refusal: no codes. Nothing of the mail goes.
        Fail(result, FailureCause::SmtpUtf8Missing, 0, "", "");
        Close();
    } else if (!account.userName.empty() || is_secretless_mechanism(account.authMechanism)) {
        Authenticate(result);
    }
    return result;
}

bool SmtpSession::NothingUnasked(SessionResult& result)
{
    LinkFailure f;
    return m_link.NothingUnasked(m_stage == SmtpStage::Data
                                     ? "it answered before the end of the message was sent"
                                     : "it sent a reply nobody asked for, before " + verb_of(m_lastCommand),
                                 f) ||
           Failed(result, f);
}

// Open; Closed when the server has closed the connection (or is closing it: an unasked 421,
// RFC 5321 section 3.8) since it was last used; Unasked when it sent anything else meanwhile.
SmtpSession::Link SmtpSession::CheckLink()
{
    if (!m_link.In().empty())
        return Link::Unasked;
    CURL* curl = m_link.Handle();
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return Link::Closed;
    pollfd p{static_cast<int>(sock), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
        return Link::Open;
    char bytes[512];
    std::size_t n = 0;
    const CURLcode res = curl_easy_recv(curl, bytes, sizeof bytes, &n);
    if (res == CURLE_AGAIN) // readable with nothing to read: a TLS record of its own (a ticket)
        return Link::Open;
    if (res != CURLE_OK || n == 0 || (n >= 3 && std::memcmp(bytes, "421", 3) == 0))
        return Link::Closed;
    m_link.In().append(bytes, n);
    return Link::Unasked;
}

void SmtpSession::Drop()
{
    CURL* curl = m_link.Handle();
    m_link.Detach(); // libcurl's own TLS writes back before libcurl closes the session
    if (curl)
        curl_easy_cleanup(curl);
    m_used = false;
    m_outOfStep = false;
    m_extensions = SmtpExtensions();
}

void SmtpSession::Close() noexcept
{
    if (!IsOpen())
        return;
    try {
        if (CheckLink() == Link::Open) {
            SessionResult ignored;
            Reply reply;
            m_link.SetWait(std::min(m_account.timeout, kQuitGrace));
            Exchange("QUIT", reply, ignored);
        }
    } catch (...) { // no QUIT then: the connection goes all the same
    }
    Release();
}

// The connection goes, and the secrets the account held with it.
void SmtpSession::Release() noexcept
{
    Drop();
    wipe_secret(m_account.password);
    wipe_secret(m_account.oauth2Token);
    wipe_connect_secrets(m_account.connect);
}

// The answer to a QUIT that went with the end of data, awaited a bounded time whatever it is,
// then the connection released. Nothing of it can change the mail's result.
void SmtpSession::AwaitQuitReply() noexcept
{
    try {
        if (IsOpen()) {
            Reply reply;
            LinkFailure ignored;
            m_lastCommand = "QUIT";
            const ReplyRequest request{m_lastCommand, Clock::now() + std::chrono::seconds(std::min(m_account.timeout, kQuitGrace)),
                                       false, nullptr};
            read_reply(m_link, reply, request, ignored);
        }
    } catch (...) {
    }
    Release();
}

// A line of the trace; one that cannot be made (memory running out) is left out: the dialogue
// goes on.
void SmtpSession::Trace(char direction, const std::string& line) const noexcept
{
    if (!m_trace)
        return;
    try {
        m_trace(std::string(1, direction) + " " + escape_server_text(line));
    } catch (...) {
    }
}

// Every failure of the session is made here: its cause, where the dialogue was, the evidence, and
// what it means for the mail (kind_of).
void SmtpSession::Fail(SessionResult& result, FailureCause cause, int curlCode, const std::string& command,
                       const std::string& detail)
{
    SmtpFailure& f = result.failure;
    f.cause = cause;
    f.stage = m_stage;
    f.curlCode = curlCode;
    f.command = command;
    f.detail = detail;
    f.kind = kind_of(f, m_account.host);
}

// A reply other than the one the command needs: a refusal (4xx, 5xx), or, for any other code (a
// 250 where 354 belongs), a reply out of turn, which breaks the dialogue.
void SmtpSession::FailOnReply(SessionResult& result, const std::string& command, const Reply& reply, int curlCode)
{
    result.failure.smtpCode = reply.code;
    result.failure.reply = reply.last;
    if (reply.code >= 400) {
        Fail(result, FailureCause::Refused, curlCode, command, "");
        return;
    }
    Fail(result, FailureCause::ProtocolError, CURLE_WEIRD_SERVER_REPLY, command,
         "it answered " + verb_of(command) + " out of turn");
    Drop();
}

std::string SmtpSession::MailCommand(const SmtpEnvelope& envelope, const MessageSource& source) const
{
    std::string command = "MAIL FROM:<" + envelope.sender + ">";
    if (m_extensions.size && m_size.octets > 0)
        command += " SIZE=" + std::to_string(m_size.octets);
    if (m_size.binary)
        command += " BODY=BINARYMIME";
    else if (m_extensions.eightBitMime && source.EightBit())
        command += " BODY=8BITMIME";
    if (envelope.smtpUtf8)
        command += " SMTPUTF8";
    if (m_extensions.dsn && !envelope.dsn.ret.empty())
        command += " RET=" + envelope.dsn.ret;
    if (m_extensions.dsn && !envelope.dsn.envid.empty())
        command += " ENVID=" + envelope.dsn.envid;
    return command;
}

std::string SmtpSession::RcptCommand(const SmtpEnvelope& envelope, const std::string& recipient) const
{
    std::string command = "RCPT TO:<" + recipient + ">";
    if (m_extensions.dsn && !envelope.dsn.notify.empty())
        command += " NOTIFY=" + envelope.dsn.notify;
    return command;
}

SmtpFailure measure_message(MessageSource& source, WireSize& size)
{
    SmtpFailure f;
    std::string error;
    if (!measure_wire(source, size, error)) {
        f.cause = FailureCause::SourceFailed;
        f.detail = error;
    } else if (size.longLine != 0) {
        f.cause = FailureCause::LineTooLong;
        f.detail = "line " + std::to_string(size.longLine) + " of the message is longer than " +
                   std::to_string(kMaxWireLine) + " octets, which SMTP does not carry, so it is not sent";
    } else {
        return f;
    }
    f.curlCode = CURLE_ABORTED_BY_CALLBACK;
    f.kind = FailureKind::Local;
    return f;
}

SessionResult SmtpSession::Send(const SmtpEnvelope& envelope, MessageSource& source)
{
    SessionResult result;
    WireSize measured;
    result.failure = measure_message(source, measured);
    return result.ok() ? Send(envelope, source, measured) : result;
}

SessionResult SmtpSession::Send(const SmtpEnvelope& envelope, MessageSource& source, const WireSize& measured)
{
    try {
        return Transact(envelope, source, measured);
    } catch (...) {
        // Memory ran out somewhere in the transaction: whatever the server has of it, it is
        // dropped without the end of data, so the server keeps nothing.
        Drop();
        throw;
    }
}

SessionResult SmtpSession::Transact(const SmtpEnvelope& envelope, MessageSource& source, const WireSize& measured)
{
    SessionResult result;
    m_size = measured;
    m_stage = SmtpStage::Envelope;
    m_takenReply.clear();
    if (!IsOpen()) {
        Fail(result, FailureCause::Other, CURLE_FAILED_INIT, "", "no connection is open");
        return result;
    }
    if (CheckLink() == Link::Closed) {
        Drop();
        result = Connect(m_account, envelope.smtpUtf8);
        if (!result.ok())
            return result;
    }
    m_stage = SmtpStage::Envelope;
    if (envelope.smtpUtf8 && !m_extensions.smtpUtf8) {
        // An open connection to a server without SMTPUTF8: nothing of this mail goes out.
        Fail(result, FailureCause::SmtpUtf8Missing, 0, "", "");
        return result;
    }
    Reply data;
    const bool reused = m_used;
    const bool quit = envelope.lastOnConnection && m_extensions.pipelining;
    const bool inGroup = ChunkInGroup(envelope);
    bool ready = inGroup ? SendInGroup(envelope, source, quit, result) : SendEnvelope(envelope, source, result, data);
    if (!ready && reused && result.failure.command == "RSET" && result.failure.cause != FailureCause::ProtocolError) {
        // RSET refused, or the connection closed before it was answered (as some servers do after
        // a number of mails): nothing of this mail was taken, so a fresh connection gets it.
        Drop();
        if (inGroup && !source.Rewind()) // its bytes went in the group already
            return result;
        result = Connect(m_account, envelope.smtpUtf8);
        if (!result.ok())
            return result;
        m_stage = SmtpStage::Envelope;
        data = Reply();
        ready = inGroup ? SendInGroup(envelope, source, quit, result) : SendEnvelope(envelope, source, result, data);
    }
    if (inGroup) {
        if (IsOpen())
            m_used = true;
        return result;
    }
    if (ready && !OverServerSize(result))
        SendData(source, data, quit, result);
    else if (!ready)
        OverServerSize(result);
    if (IsOpen())
        m_used = true;
    return result;
}

// RFC 1870: a message larger than the SIZE the server announced is not sent. The server may have
// refused MAIL for it already (552); if it took MAIL all the same, the transaction ends before
// DATA (RSET begins the next one). True when the message is too large.
bool SmtpSession::OverServerSize(SessionResult& result)
{
    const std::uint64_t limit = m_extensions.sizeLimit;
    if (limit == 0 || m_size.octets <= limit)
        return false;
    SmtpFailure& f = result.failure;
    const bool refusedMail = f.smtpCode == 552 && f.command.compare(0, 10, "MAIL FROM:") == 0;
    if (!result.ok() && !refusedMail)
        return false;
    Fail(result, FailureCause::TooLarge, result.ok() ? CURLE_ABORTED_BY_CALLBACK : f.curlCode, f.command, "");
    f.serverSize = limit;
    return true;
}

// MAIL and every RCPT, in one write when the server announced PIPELINING, else one by one (then
// stopping at the first refusal that ends the transaction). When the answer to DATA cannot depend
// on a choice of ours (one recipient, or partial delivery allowed), DATA ends the group, and its
// reply comes back in `data`. True when the message may follow.
bool SmtpSession::SendEnvelope(const SmtpEnvelope& envelope, const MessageSource& source, SessionResult& result,
                               Reply& data)
{
    std::size_t mail = 0;
    std::vector<std::string> commands = EnvelopeCommands(envelope, source, mail, result);
    const std::size_t end = commands.size();
    if (m_extensions.pipelining && !Chunked() && Fits() && OneAnswer(envelope))
        commands.push_back("DATA");
    std::vector<Reply> replies;
    if (!SendCommands(commands, replies, envelope.allowPartial, result))
        return false;
    if (replies.size() > end)
        data = replies[end];
    const bool ready = CheckEnvelope(envelope, commands, replies, mail, result);
    if (!ready && data.code == 354)
        Drop(); // a server that asks for the message anyway: leaving is the only way to send none
    return ready;
}

// Reads the replies to the envelope: every recipient's is kept; the first refusal that ends the
// transaction decides.
bool SmtpSession::CheckEnvelope(const SmtpEnvelope& envelope, const std::vector<std::string>& commands,
                                const std::vector<Reply>& replies, std::size_t mail, SessionResult& result,
                                std::size_t from)
{
    for (std::size_t i = from; i < replies.size() && i <= mail; ++i)
        if (replies[i].code / 100 != 2) {
            FailOnReply(result, commands[i], replies[i], CURLE_SEND_ERROR);
            return false;
        }
    std::size_t accepted = 0;
    std::size_t first = 0, latest = 0; // the first and the last refused, as indices of `replies`
    for (std::size_t i = mail + 1; i < replies.size() && i <= mail + envelope.recipients.size(); ++i) {
        RecipientResult& r = result.recipients[i - mail - 1];
        take_rcpt_reply(r, replies[i].code, replies[i].joined);
        if (r.accepted) {
            ++accepted;
            continue;
        }
        latest = i;
        if (!first)
            first = i;
    }
    if (first && (!envelope.allowPartial || accepted == 0)) {
        // All or none: the first refusal decides. With partial delivery and every recipient
        // refused, the failure line counts them and names the last.
        const std::size_t at = envelope.allowPartial ? latest : first;
        FailOnReply(result, commands[at], replies[at], CURLE_SEND_ERROR);
        return false;
    }
    return true;
}

// Sends the commands and reads one reply to each. Pipelined, all go in one write and every reply
// is read, so that the dialogue stays in step; one by one, a refused RSET or MAIL, or a refused RCPT
// while the mail goes to all or none, ends the round. Bytes the server sent before the group are a
// broken dialogue. False when the connection failed.
bool SmtpSession::SendCommands(const std::vector<std::string>& commands, std::vector<Reply>& replies,
                               bool allowPartial, SessionResult& result)
{
    if (m_extensions.pipelining) {
        m_lastCommand = commands.front();
        if (!NothingUnasked(result))
            return false;
        return Write(TracedGroup(commands), SmtpLink::WriteMode::Group, result) && ReadReplies(commands, replies, result);
    }
    for (const std::string& c : commands) {
        replies.emplace_back();
        if (!Exchange(c, replies.back(), result))
            return false;
        if (replies.back().code / 100 != 2 && !(allowPartial && starts_with_nocase(c, "RCPT ")))
            break;
    }
    return true;
}

// The commands as one pipelined write, each traced.
std::string SmtpSession::TracedGroup(const std::vector<std::string>& commands) const
{
    std::string group;
    for (const std::string& c : commands) {
        Trace('>', c);
        group += c;
        group += "\r\n";
    }
    return group;
}

// One reply to each of the pipelined commands, in order.
bool SmtpSession::ReadReplies(const std::vector<std::string>& commands, std::vector<Reply>& replies,
                              SessionResult& result)
{
    for (const std::string& c : commands) {
        m_lastCommand = c;
        replies.emplace_back();
        if (!ReadReply(replies.back(), result))
            return false;
    }
    return true;
}

bool SmtpSession::Exchange(const std::string& command, Reply& reply, SessionResult& result)
{
    m_lastCommand = command;
    if (!NothingUnasked(result))
        return false;
    Trace('>', command);
    return Write(command + "\r\n", SmtpLink::WriteMode::Command, result) && ReadReply(reply, result);
}

// The caller's notice that the end of data goes out now; nothing it throws leaves the session.
void SmtpSession::NoteEndOfData()
{
    if (!m_endOfData)
        return;
    try {
        m_endOfData();
    } catch (...) {
    }
}

// DATA, the message in wire form as it streams, and the end of data. A source that fails or
// gives other than the size it announced ends the transfer without the final CRLF.CRLF; so does a
// reply that comes before the end of data was sent (a reply out of turn: the server cannot have
// read the message yet).
bool SmtpSession::SendData(MessageSource& source, Reply reply, bool quit, SessionResult& result)
{
    DataWriter writer(m_link, m_size, m_account.tls != TlsChoice::None, m_progress, m_extensions.sizeLimit);
    if (Chunked()) { // BDAT: no 354 to wait for
        m_lastCommand = "BDAT";
        if (!NothingUnasked(result))
            return false;
        Trace('>', BdatCommand());
        writer.BeginChunk(BdatCommand() + "\r\n", false);
    } else {
        if (reply.code == 0 && !Exchange("DATA", reply, result))
            return false;
        if (reply.code != 354) {
            FailOnReply(result, "DATA", reply, CURLE_SEND_ERROR);
            return false;
        }
        result.failure.smtpCode = reply.code;
        result.failure.reply = reply.last; // "354 ...": a stall in the data phase is told from a silent server
    }
    if (!StreamMessage(writer, source, quit, false, result))
        return false;
    if (m_account.lmtp)
        return ReadDeliveryReplies(true, quit, result);
    return ReadEndOfDataReply(reply, result) && EndTransaction(reply, quit, result);
}

// The message through `writer`, then the end of data (QUIT after it with `quit`). A source that
// fails, or a reply before the end of data where none may come yet (not `pipelined`), drops the
// connection without the end of data: the server keeps nothing.
bool SmtpSession::StreamMessage(DataWriter& writer, MessageSource& source, bool quit, bool pipelined,
                                SessionResult& result)
{
    m_stage = SmtpStage::Data;
    // Room for the answer to the end of data, made now: once the server has taken the mail
    // nothing may allocate.
    m_takenReply.clear();
    m_takenReply.reserve(kMaxReplyLine);
    if (m_account.lmtp)
        ReserveDeliveryReplies();
    LinkFailure f;
    bool sent = writer.Stream(source, f) && (pipelined || NothingUnasked(result));
    if (sent && quit)
        Trace('>', "QUIT");
    if (sent)
        NoteEndOfData();
    sent = sent && writer.End(quit, f);
    if (!sent) {
        if (f.cause != FailureCause::None)
            Failed(result, f);
        Drop();
    }
    return sent;
}

// The answer to the end of data decides: taken (2xx) or not; then QUIT's answer when it went too.
bool SmtpSession::EndTransaction(const Reply& reply, bool quit, SessionResult& result)
{
    const bool taken = reply.code / 100 == 2;
    if (!taken) {
        m_takenReply.clear();
        FailOnReply(result, ".", reply, CURLE_WEIRD_SERVER_REPLY);
    } else {
        result.failure.smtpCode = reply.code; // the mail is taken: from here on nothing allocates
    }
    if (m_outOfStep) { // what follows that answer cannot be read in step: the connection goes
        m_outOfStep = false;
        quit ? Release() : Drop();
    } else if (quit) {
        AwaitQuitReply();
    }
    return taken;
}

// The answer to the end of data, awaited end_of_data_wait from the last byte written, its text
// not kept for a success (nothing allocates once the server has taken the mail). An answer too
// large to read that says 2xx first is the mail taken all the same (TakenDespiteSize).
bool SmtpSession::ReadEndOfDataReply(Reply& reply, SessionResult& result)
{
    m_stage = SmtpStage::EndOfData;
    m_lastCommand = ".";
    const ReplyRequest request{m_lastCommand, m_link.LastMove() + std::chrono::seconds(end_of_data_wait(m_account.timeout)),
                               false, &m_takenReply};
    LinkFailure f;
    if (read_reply(m_link, reply, request, f) ||
        (f.cause == FailureCause::ReplyTooLarge && TakenDespiteSize(reply, f.line)))
        return true;
    Failed(result, f);
    Drop();
    return false;
}

bool SmtpSession::Write(const std::string& bytes, SmtpLink::WriteMode mode, SessionResult& result)
{
    LinkFailure f;
    return m_link.WriteAll(bytes.data(), bytes.size(), mode, f) || Failed(result, f);
}

// One reply, all its lines traced, its text kept (the last line, and all its lines joined: the
// code, then the text of each), within the timeout and SMTP's sizes (reply_reader.h). A reply that
// breaks the dialogue drops the connection.
bool SmtpSession::ReadReply(Reply& reply, SessionResult& result)
{
    const ReplyRequest request{m_lastCommand, Clock::now() + std::chrono::seconds(m_link.WaitSeconds())};
    LinkFailure f;
    return read_reply(m_link, reply, request, f) || Failed(result, f);
}

// An answer to the end of data larger than SMTP allows, which begins with a success code (and
// carries no other): the server took the mail and said so first. It counts as taken, its first
// line kept as far as it was read (within the room made: no allocation); the connection goes
// after it, since the rest cannot be read in step.
bool SmtpSession::TakenDespiteSize(Reply& reply, std::string_view line)
{
    const long code = reply_code(line);
    if (code / 100 != 2 || (reply.code != 0 && reply.code != code))
        return false;
    reply.code = code;
    m_takenReply.assign(line.data(), std::min(line.size(), m_takenReply.capacity()));
    m_outOfStep = true;
    return true;
}

// What the link reports, made the session's failure. What the server sent that breaks the dialogue
// keeps the line that did it, and the connection is dropped (what would follow could not be
// trusted to belong to anything).
bool SmtpSession::Failed(SessionResult& result, const LinkFailure& f)
{
    if (f.breaks) {
        result.failure.reply = f.line;
        result.failure.smtpCode = reply_code(f.line);
    }
    Fail(result, f.cause, f.curlCode, f.command ? std::string(f.command) : m_lastCommand, f.detail);
    if (f.breaks)
        Drop();
    return false;
}

} // namespace qelmail
