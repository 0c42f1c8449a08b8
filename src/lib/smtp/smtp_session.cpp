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
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace qelmail {

namespace {

// A piece of the data stream at least this long is written as it is; shorter ones (text around a
// stuffed dot) are gathered first.
constexpr std::size_t kDirectWrite = 64 * 1024;
// Under TLS, a message from this size on has its records gathered into large writes
// (tls_write_buffer.h); a smaller one is a few records, written as they are made.
constexpr std::uint64_t kBufferedTlsFrom = 256 * 1024;
// RFC 5321 section 4.5.3.1.5: a reply line is at most 512 octets, its CRLF included.
constexpr std::size_t kMaxReplyLine = 512;
// A whole reply: a few KiB, and no more lines than any answer of these commands needs.
constexpr std::size_t kMaxReplyBytes = 4096;
constexpr std::size_t kMaxReplyLines = 32;
// The answer to QUIT is awaited this long at most: the mail is delivered, or the login refused.
constexpr long kQuitGrace = 2;
// Challenges of one SASL exchange at most: LOGIN's two and an error report.
constexpr int kMaxSaslRounds = 4;
// Room kept for received bytes, so that reading the answer to the end of data allocates nothing;
// bytes read ahead (replies to a pipelined group, collected while it is written) stop there.
constexpr std::size_t kReplyBuffer = 64 * 1024;

// The reply code of a line "ddd text" or "ddd-text", or 0 when it does not start with one.
long reply_code(std::string_view line)
{
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// The last line of a reply has a space, or nothing, after the code.
bool is_last_reply_line(std::string_view line) { return line.size() == 3 || (line.size() > 3 && line[3] != '-'); }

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

EndOfDataSeam g_endOfDataSeam = nullptr;

bool StringSource::NextChunk(const char*& data, std::size_t& size, std::string&)
{
    data = m_message.data();
    size = m_given ? 0 : m_message.size();
    m_given = true;
    return true;
}

// Only the body counts: 8-bit bytes in the header section are UTF-8 addresses, which SMTPUTF8
// announces (RFC 6531).
bool StringSource::EightBit() const
{
    const std::size_t end = m_message.find("\r\n\r\n");
    return end != std::string::npos && has_eight_bit(m_message.data() + end, m_message.size() - end);
}

// Eight 64-bit words a step, folded by OR: a byte above 127 anywhere in them sets one of the
// words' byte high bits. The compiler turns the fold into vector loads; the rest goes a word, then
// a byte, at a time.
bool has_eight_bit(const char* data, std::size_t size)
{
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64) {
        std::uint64_t w[8];
        std::memcpy(w, data + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh)
            return true;
    }
    for (; size - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        if (w & kHigh)
            return true;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) > 127)
            return true;
    return false;
}

SmtpSession::~SmtpSession() { Close(); }

SessionResult SmtpSession::Open(const SmtpAccount& account, bool needSmtpUtf8)
{
    if (m_curl && account == m_account) { // Send finds out whether it is still open
        m_account.timeout = account.timeout;
        m_wait = account.timeout;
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
    m_wait = account.timeout;
    m_stage = SmtpStage::Connect;
    m_lastCommand.clear();
    const CURLcode ready = curl_ready();
    m_curl = ready == CURLE_OK ? curl_easy_init() : nullptr;
    if (!m_curl) {
        Fail(result, FailureCause::Setup, ready == CURLE_OK ? CURLE_FAILED_INIT : ready, "",
             ready == CURLE_OK ? "libcurl could not create a handle"
                               : std::string("libcurl could not be set up: ") + curl_easy_strerror(ready));
        return result;
    }
    result.failure = connect_smtp(m_curl, account, &m_trace, m_extensions, m_facts);
    if (!result.ok()) {
        Drop();
        return result;
    }
    m_used = false;
    m_in.clear();
    m_in.reserve(kReplyBuffer);
    m_lastMove = std::chrono::steady_clock::now();
    if (needSmtpUtf8 && !m_extensions.smtpUtf8) {
        // Not libcurl's failure and not the server's refusal: no codes. Nothing of the mail goes.
        Fail(result, FailureCause::SmtpUtf8Missing, 0, "", "");
        Close();
    } else if (!account.userName.empty()) {
        Authenticate(result);
    }
    return result;
}

// The login (RFC 4954), inside TLS only: the mechanism chosen, its exchange, and QUIT after any
// failure. A login the server offers nothing for sends nothing: libcurl would have gone on
// unauthenticated, and the caller asked for one.
void SmtpSession::Authenticate(SessionResult& result)
{
    m_stage = SmtpStage::Auth;
    if (m_account.tls == TlsChoice::None) {
        Fail(result, FailureCause::Other, 0, "", "a login is never sent without TLS");
        Drop();
        return;
    }
    const std::string mechanism = choose_mechanism(m_extensions.authOffer, m_account);
    if (mechanism.empty()) {
        const bool offered = !m_extensions.authOffer.empty();
        // No AUTH in common is what libcurl reported as a denied login; an offer of none, nothing.
        Fail(result, offered ? FailureCause::NoMechanism : FailureCause::NoAuthOffered,
             offered ? CURLE_LOGIN_DENIED : 0, "", "");
        result.failure.authOffer = m_extensions.authOffer;
        Close();
        return;
    }
    std::vector<std::string> responses = sasl_responses(mechanism, m_account);
    Reply reply;
    const bool answered = SaslExchange(mechanism, responses, reply, result);
    for (std::string& r : responses)
        wipe_secret(r);
    if (!answered) {
        Drop();
        return;
    }
    if (reply.code / 100 == 2)
        return;
    result.failure = SmtpFailure();
    Fail(result, FailureCause::LoginRefused, CURLE_LOGIN_DENIED, "AUTH " + mechanism, "");
    result.failure.smtpCode = reply.code;
    result.failure.reply = reply.last;
    result.failure.authOffer = m_extensions.authOffer;
    Close(); // QUIT: the refusal stays what the result says
}

// AUTH MECHANISM, then one response to each challenge (334), until the server's final reply comes
// back in `reply`. False when the dialogue broke.
bool SmtpSession::SaslExchange(const std::string& mechanism, std::vector<std::string>& responses, Reply& reply,
                               SessionResult& result)
{
    if (!Exchange("AUTH " + mechanism, reply, result))
        return false;
    for (int round = 0; reply.code == 334; ++round) {
        if (round == kMaxSaslRounds) {
            Fail(result, FailureCause::ProtocolError, CURLE_WEIRD_SERVER_REPLY, m_lastCommand,
                 "it asked more of the login than " + mechanism + " has to say");
            return false;
        }
        std::string word = static_cast<std::size_t>(round) < responses.size() ? responses[round] : sasl_last_word(mechanism);
        if (!ExchangeSecret(word, reply, result))
            return false;
    }
    return true;
}

bool SmtpSession::NothingUnasked(SessionResult& result)
{
    if (m_in.empty() && !Receive(false, result, std::chrono::steady_clock::now()))
        return false;
    if (m_in.empty())
        return true;
    const std::size_t end = m_in.find('\n');
    std::string line = m_in.substr(0, std::min(end, std::min<std::size_t>(m_in.size(), kMaxReplyLine)));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    TraceReply(line);
    return BadReply(result, FailureCause::ProtocolError, line,
                    m_stage == SmtpStage::Data ? "it answered before the end of the message was sent"
                                               : "it sent a reply nobody asked for, before " + verb_of(m_lastCommand));
}

// Open; Closed when the server has closed the connection (or is closing it: an unasked 421,
// RFC 5321 section 3.8) since it was last used; Unasked when it sent anything else meanwhile.
SmtpSession::Link SmtpSession::CheckLink()
{
    if (!m_in.empty())
        return Link::Unasked;
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return Link::Closed;
    pollfd p{static_cast<int>(sock), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
        return Link::Open;
    char bytes[512];
    std::size_t n = 0;
    const CURLcode res = curl_easy_recv(m_curl, bytes, sizeof bytes, &n);
    if (res == CURLE_AGAIN) // readable with nothing to read: a TLS record of its own (a ticket)
        return Link::Open;
    if (res != CURLE_OK || n == 0 || (n >= 3 && std::memcmp(bytes, "421", 3) == 0))
        return Link::Closed;
    m_in.append(bytes, n);
    return Link::Unasked;
}

void SmtpSession::Drop()
{
    m_tlsWrites.Release(); // libcurl's own TLS writes back before libcurl closes the session
    if (m_curl)
        curl_easy_cleanup(m_curl);
    m_curl = nullptr;
    m_used = false;
    m_in.clear();
    m_out.clear();
    m_answerableFrom = static_cast<std::size_t>(-1);
    m_extensions = SmtpExtensions();
}

void SmtpSession::Close() noexcept
{
    if (!m_curl)
        return;
    try {
        if (CheckLink() == Link::Open) {
            SessionResult ignored;
            Reply reply;
            const long wait = m_wait;
            m_wait = std::min(m_account.timeout, kQuitGrace);
            Exchange("QUIT", reply, ignored);
            m_wait = wait;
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
    std::string taken; // the answer to the end of data stays what TakenReply gives
    taken.swap(m_takenReply);
    try {
        if (m_curl) {
            SessionResult ignored;
            Reply reply;
            m_lastCommand = "QUIT";
            m_wait = std::min(m_account.timeout, kQuitGrace);
            ReadReply(reply, ignored, false);
        }
    } catch (...) {
    }
    taken.swap(m_takenReply);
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

void SmtpSession::TraceReply(std::string_view line) const noexcept
{
    if (!m_trace)
        return;
    try {
        m_trace("< " + escape_server_text(std::string(line)));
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
    if (m_extensions.size && source.Size() > 0)
        command += " SIZE=" + std::to_string(source.Size());
    if (m_extensions.eightBitMime && source.EightBit())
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

SessionResult SmtpSession::Send(const SmtpEnvelope& envelope, MessageSource& source)
{
    try {
        return Transact(envelope, source);
    } catch (...) {
        // Memory ran out somewhere in the transaction: whatever the server has of it, it is
        // dropped without the end of data, so the server keeps nothing.
        Drop();
        throw;
    }
}

SessionResult SmtpSession::Transact(const SmtpEnvelope& envelope, MessageSource& source)
{
    SessionResult result;
    m_stage = SmtpStage::Envelope;
    m_takenReply.clear();
    if (!m_curl) {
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
    bool ready = SendEnvelope(envelope, source, result, data);
    if (!ready && reused && result.failure.command == "RSET" && result.failure.cause != FailureCause::ProtocolError) {
        // RSET refused, or the connection closed before it was answered (as some servers do after
        // a number of mails): nothing of this mail was taken, so a fresh connection gets it.
        Drop();
        result = Connect(m_account, envelope.smtpUtf8);
        if (!result.ok())
            return result;
        m_stage = SmtpStage::Envelope;
        data = Reply();
        ready = SendEnvelope(envelope, source, result, data);
    }
    if (ready && !OverServerSize(source, result))
        SendData(source, data, envelope.lastOnConnection && m_extensions.pipelining, result);
    else if (!ready)
        OverServerSize(source, result);
    if (m_curl)
        m_used = true;
    return result;
}

// RFC 1870: a message larger than the SIZE the server announced is not sent. The server may have
// refused MAIL for it already (552); if it took MAIL all the same, the transaction ends before
// DATA (RSET begins the next one). True when the message is too large.
bool SmtpSession::OverServerSize(const MessageSource& source, SessionResult& result)
{
    const std::uint64_t limit = m_extensions.sizeLimit;
    if (limit == 0 || source.Size() <= limit)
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
    std::vector<std::string> commands;
    if (m_used)
        commands.push_back("RSET");
    const std::size_t mail = commands.size();
    commands.push_back(MailCommand(envelope, source));
    if (!envelope.dsn.empty() && !m_extensions.dsn)
        Trace('*', "the server does not announce DSN: NOTIFY, RET and ENVID are not sent");
    for (const std::string& r : envelope.recipients) {
        commands.push_back(RcptCommand(envelope, r));
        result.recipients.emplace_back();
        result.recipients.back().address = r;
    }
    const std::size_t end = commands.size();
    const bool fits = m_extensions.sizeLimit == 0 || source.Size() <= m_extensions.sizeLimit;
    if (m_extensions.pipelining && fits && (envelope.recipients.size() == 1 || envelope.allowPartial))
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
                                const std::vector<Reply>& replies, std::size_t mail, SessionResult& result)
{
    for (std::size_t i = 0; i < replies.size() && i <= mail; ++i)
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
        std::string group;
        for (const std::string& c : commands) {
            Trace('>', c);
            group += c;
            group += "\r\n";
        }
        if (!WriteAll(group.data(), group.size(), true, result))
            return false;
        for (const std::string& c : commands) {
            m_lastCommand = c;
            replies.emplace_back();
            if (!ReadReply(replies.back(), result))
                return false;
        }
        return true;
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

bool SmtpSession::Exchange(const std::string& command, Reply& reply, SessionResult& result)
{
    m_lastCommand = command;
    if (!NothingUnasked(result))
        return false;
    Trace('>', command);
    const std::string line = command + "\r\n";
    return WriteAll(line.data(), line.size(), false, result) && ReadReply(reply, result);
}

// A line of a SASL exchange: traced as "<redacted>", whatever it is; `secret` and the line made
// of it are wiped once written.
bool SmtpSession::ExchangeSecret(std::string& secret, Reply& reply, SessionResult& result)
{
    SecretWiper wiper(secret);
    if (!NothingUnasked(result))
        return false;
    Trace('>', "<redacted>");
    std::string line;
    SecretWiper lineWiper(line);
    line.reserve(secret.size() + 2);
    line += secret;
    line += "\r\n";
    return WriteAll(line.data(), line.size(), false, result) && ReadReply(reply, result);
}

// DATA, the message dot-stuffed as it streams, and the end of data. A source that fails or gives
// other than the size it announced ends the transfer without the final CRLF.CRLF; so does a reply
// that comes before the end of data was sent (a reply out of turn: the server cannot have read the
// message yet).
bool SmtpSession::SendData(MessageSource& source, Reply reply, bool quit, SessionResult& result)
{
    if (reply.code == 0 && !Exchange("DATA", reply, result))
        return false;
    if (reply.code != 354) {
        FailOnReply(result, "DATA", reply, CURLE_SEND_ERROR);
        return false;
    }
    m_stage = SmtpStage::Data;
    // Room for the answer to the end of data, made now: once the server has taken the mail
    // nothing may allocate.
    m_takenReply.clear();
    m_takenReply.reserve(kMaxReplyLine);
    result.failure.smtpCode = reply.code;
    result.failure.reply = reply.last; // "354 ...": a stall in the data phase is told from a silent server
    bool sent = StreamMessage(source, result) && NothingUnasked(result);
    if (sent) {
        // The end of data goes out with the last gathered bytes, in one write; QUIT with it when
        // it may, saving the round trip of its own.
        m_out += m_previous[0] == '\r' && m_previous[1] == '\n' ? ".\r\n" : "\r\n.\r\n";
        m_answerableFrom = m_out.size();
        if (quit) {
            Trace('>', "QUIT");
            m_out += "QUIT\r\n";
        }
        sent = Flush(result) && FlushTlsWrites(result);
        m_answerableFrom = static_cast<std::size_t>(-1);
    }
    if (!sent) { // dropped without the end of data: the server keeps nothing
        Drop();
        return false;
    }
    m_stage = SmtpStage::EndOfData;
    m_lastCommand = ".";
    if (!ReadReply(reply, result, false)) {
        Drop();
        return false;
    }
    const bool taken = reply.code / 100 == 2;
    if (!taken) {
        m_takenReply.clear();
        FailOnReply(result, ".", reply, CURLE_WEIRD_SERVER_REPLY);
    } else {
        result.failure.smtpCode = reply.code; // the mail is taken: from here on nothing allocates
    }
    if (quit)
        AwaitQuitReply();
    return taken;
}

// The message itself, chunk by chunk, exactly the size the source announced.
bool SmtpSession::StreamMessage(MessageSource& source, SessionResult& result)
{
    m_sent = 0;
    m_total = source.Size();
    m_previous[0] = '\r';
    m_previous[1] = '\n';
    // A large message under TLS goes out through the TLS write buffer, where it can be set up. The
    // proxies a connection may pass (SOCKS, HTTP CONNECT) are plain tunnels: the session's records
    // go to the socket as they are.
    if (m_account.tls != TlsChoice::None && m_total >= kBufferedTlsFrom && m_tlsWrites.Take(m_curl))
        m_tlsMoved = 0;
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        std::string error;
        if (!source.NextChunk(data, size, error) || m_sent + size > m_total) {
            Fail(result, FailureCause::SourceFailed, CURLE_ABORTED_BY_CALLBACK, "DATA",
                 error.empty() ? "the message grew while it was sent" : error);
            return false;
        }
        if (size == 0)
            break;
        if (!WriteStuffed(data, size, result))
            return false;
        m_sent += size;
        if (m_progress)
            m_progress(m_sent, m_total);
    }
    if (m_sent != m_total) {
        Fail(result, FailureCause::SourceFailed, CURLE_ABORTED_BY_CALLBACK, "DATA", "the message shrank while it was sent");
        return false;
    }
    return true;
}

// Writes the bytes with a second '.' before each '.' that starts a line. Base64 lines never start
// with one, so the search is for dots, not line ends.
bool SmtpSession::WriteStuffed(const char* data, std::size_t size, SessionResult& result)
{
    const char* const end = data + size;
    const char* from = data;
    const char* dot = data;
    while ((dot = static_cast<const char*>(std::memchr(dot, '.', static_cast<std::size_t>(end - dot))))) {
        const std::size_t at = static_cast<std::size_t>(dot - data);
        const char before1 = at >= 1 ? dot[-1] : m_previous[1];
        const char before2 = at >= 2 ? dot[-2] : at == 1 ? m_previous[1] : m_previous[0];
        if (before2 == '\r' && before1 == '\n') {
            // Everything up to the dot, then the extra dot; the dot itself starts the next piece.
            m_out.append(from, static_cast<std::size_t>(dot - from));
            m_out += '.';
            from = dot;
            if (m_out.size() >= kDirectWrite && !Flush(result))
                return false;
        }
        ++dot;
    }
    const std::size_t rest = static_cast<std::size_t>(end - from);
    if (rest >= kDirectWrite) {
        if (!Flush(result) || !WriteAll(from, rest, false, result))
            return false;
    } else {
        m_out.append(from, rest);
        if (m_out.size() >= kDirectWrite && !Flush(result))
            return false;
    }
    if (size >= 2) {
        m_previous[0] = end[-2];
        m_previous[1] = end[-1];
    } else {
        m_previous[0] = m_previous[1];
        m_previous[1] = end[-1];
    }
    return true;
}

bool SmtpSession::Flush(SessionResult& result)
{
    if (m_out.empty())
        return true;
    const bool ok = WriteAll(m_out.data(), m_out.size(), false, result);
    m_out.clear();
    return ok;
}

// Writes everything, waiting for the socket as needed: for as long as bytes keep moving, each
// stall at most the timeout (a slow reader is no dead one). With `collectReplies`, replies that
// arrive meanwhile are read, so that a long pipelined group cannot block both sides; in the data
// phase, bytes that arrive are a reply out of turn.
bool SmtpSession::WriteAll(const char* data, std::size_t size, bool collectReplies, SessionResult& result)
{
    m_lastMove = std::chrono::steady_clock::now();
    const bool seam = g_endOfDataSeam && m_answerableFrom < size && !m_tlsWrites.Active();
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        const std::size_t want = seam && done < m_answerableFrom ? m_answerableFrom - done : size - done;
        TlsWriteBuffer::Status step = WriteSome(data + done, want, n, result);
        if (step == TlsWriteBuffer::Status::Failed)
            return false;
        done += n;
        const bool answerable = done >= m_answerableFrom;
        if (seam && answerable && done - n < m_answerableFrom) {
            curl_socket_t sock = CURL_SOCKET_BAD;
            curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock);
            g_endOfDataSeam(static_cast<int>(sock));
            step = TlsWriteBuffer::Status::Again;
        }
        if (step == TlsWriteBuffer::Status::Again && !AwaitWritable(collectReplies, answerable, result))
            return false;
    }
    return true;
}

// One step of a write: into the TLS buffer while it has the connection's writes, else through
// libcurl. A failure is made here; bytes that moved count as progress.
TlsWriteBuffer::Status SmtpSession::WriteSome(const char* data, std::size_t size, std::size_t& n, SessionResult& result)
{
    using Status = TlsWriteBuffer::Status;
    n = 0;
    if (m_tlsWrites.Active()) {
        const Status status = m_tlsWrites.Write(data, size, n);
        if (status == Status::Failed) {
            Fail(result, FailureCause::ConnectionLost, CURLE_SEND_ERROR, m_lastCommand, m_tlsWrites.Error());
            return status;
        }
        if (status == Status::Done)
            m_lastMove = std::chrono::steady_clock::now();
        NoteTlsProgress();
        return status;
    }
    const CURLcode res = curl_easy_send(m_curl, data, size, &n);
    if (res == CURLE_AGAIN)
        return Status::Again;
    if (res != CURLE_OK) {
        Fail(result, FailureCause::ConnectionLost, CURLE_SEND_ERROR, m_lastCommand, curl_easy_strerror(res));
        return Status::Failed;
    }
    m_lastMove = std::chrono::steady_clock::now();
    return Status::Done;
}

// Waits until the socket takes more, at most the timeout after bytes last moved; reads what
// arrives meanwhile where WriteAll says so.
bool SmtpSession::AwaitWritable(bool collectReplies, bool answerable, SessionResult& result)
{
    // Bytes from the server in the data phase are a reply out of turn, until the end of data is
    // out: then they are its answer, left for ReadReply.
    const bool inData = m_stage == SmtpStage::Data && !answerable;
    if (m_stage == SmtpStage::Data && answerable)
        collectReplies = false;
    const bool collect = (collectReplies && m_in.size() < kReplyBuffer) || inData;
    int events = 0;
    if (m_tlsWrites.Active()) {
        // The TLS buffers' thread waits for the socket, and the buffers' writes for that thread (a
        // short while at a time): here the clock, with the bytes it moved, and the replies.
        NoteTlsProgress();
        if (std::chrono::steady_clock::now() >= m_lastMove + std::chrono::seconds(m_wait)) {
            Fail(result, FailureCause::Timeout, CURLE_OPERATION_TIMEDOUT, m_lastCommand, "");
            return false;
        }
        events = m_tlsWrites.Readable() ? POLLIN : 0;
    } else {
        events = Wait(static_cast<short>(POLLOUT | (collect ? POLLIN : 0)), result,
                      m_lastMove + std::chrono::seconds(m_wait));
        if (events < 0)
            return false;
    }
    if ((events & POLLIN) && collect) {
        if (!Receive(false, result, m_lastMove))
            return false;
        if (inData && !NothingUnasked(result))
            return false;
        m_lastMove = std::chrono::steady_clock::now();
    }
    return true;
}

// Bytes the TLS buffers' thread sent since last looked at count as progress of the upload.
void SmtpSession::NoteTlsProgress()
{
    const std::uint64_t moved = m_tlsWrites.Moved();
    if (moved != m_tlsMoved) {
        m_tlsMoved = moved;
        m_lastMove = std::chrono::steady_clock::now();
    }
}

// The end of the data phase's writes: what the TLS buffer still holds goes out (each stall bounded
// as in WriteAll), then libcurl has the connection's writes again, before any reply is read.
bool SmtpSession::FlushTlsWrites(SessionResult& result)
{
    using Status = TlsWriteBuffer::Status;
    m_lastMove = std::chrono::steady_clock::now();
    while (m_tlsWrites.Active()) {
        const Status status = m_tlsWrites.Flush();
        NoteTlsProgress();
        if (status == Status::Done) {
            m_tlsWrites.Release();
        } else if (status == Status::Failed) {
            Fail(result, FailureCause::ConnectionLost, CURLE_SEND_ERROR, m_lastCommand, m_tlsWrites.Error());
            return false;
        } else if (!AwaitWritable(false, true, result)) { // the end of data is in the buffers
            return false;
        }
    }
    return true;
}

// One reply, all its lines traced, its text kept (the last line, and all its lines joined: the
// code, then the text of each). With `successText` off the text of a 2xx reply is not kept: so
// reading the answer to the end of data allocates nothing, and once the server has taken the mail
// nothing can fail. The reply as a whole must come within the timeout and within SMTP's sizes;
// its lines must carry one code (RFC 5321 section 4.2.1). Otherwise the dialogue is broken, and
// the connection dropped.
bool SmtpSession::ReadReply(Reply& reply, SessionResult& result, bool successText)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_wait);
    reply.last.clear();
    reply.joined.clear();
    reply.code = 0;
    std::size_t bytes = 0, lines = 0;
    for (;;) {
        std::size_t end;
        while ((end = m_in.find('\n')) != std::string::npos) {
            std::size_t length = end;
            while (length > 0 && (m_in[length - 1] == '\r' || m_in[length - 1] == '\n'))
                --length;
            const std::string_view line(m_in.data(), std::min(length, kMaxReplyLine));
            TraceReply(line);
            const long code = reply_code(line);
            const bool last = is_last_reply_line(line);
            bytes += end + 1;
            if (end + 1 > kMaxReplyLine)
                return BadReply(result, FailureCause::ReplyTooLarge, line, "a reply line longer than 512 octets");
            if (code == 0) // no SMTP reply at all: the server speaks something else
                return BadReply(result, FailureCause::NotSmtp, line, "");
            if (reply.code != 0 && code != reply.code)
                return BadReply(result, FailureCause::ProtocolError, line,
                                "its reply to " + verb_of(m_lastCommand) + " carries different codes (" +
                                    std::to_string(reply.code) + " and " + std::to_string(code) + ")");
            if (++lines > kMaxReplyLines || bytes > kMaxReplyBytes)
                return BadReply(result, FailureCause::ReplyTooLarge, line,
                                "a reply of more than " + std::to_string(kMaxReplyLines) + " lines or " +
                                    std::to_string(kMaxReplyBytes) + " octets");
            reply.code = code;
            if (successText || code / 100 != 2)
                KeepReplyLine(reply, line, last);
            else if (last && line.size() <= m_takenReply.capacity())
                m_takenReply.assign(line.data(), line.size()); // within the room made: no allocation
            m_in.erase(0, end + 1);
            if (last)
                return true;
        }
        if (m_in.size() >= kMaxReplyLine)
            return BadReply(result, FailureCause::ReplyTooLarge, std::string_view(m_in.data(), kMaxReplyLine),
                            "a reply line longer than 512 octets");
        if (!Receive(true, result, deadline))
            return false;
    }
}

// A reply that breaks the dialogue: the failure, with the line that did it, and the connection
// dropped (what would follow could not be trusted to belong to anything). Always false.
bool SmtpSession::BadReply(SessionResult& result, FailureCause cause, std::string_view line, const std::string& detail)
{
    result.failure.reply.assign(line.data(), line.size());
    result.failure.smtpCode = reply_code(line);
    Fail(result, cause, CURLE_WEIRD_SERVER_REPLY, m_lastCommand, detail);
    Drop();
    return false;
}

void SmtpSession::KeepReplyLine(Reply& reply, std::string_view line, bool last)
{
    if (reply.joined.empty())
        reply.joined.assign(line.data(), line.size() > 3 ? 3 : line.size());
    if (line.size() > 4) {
        reply.joined += ' ';
        reply.joined.append(line.data() + 4, line.size() - 4);
    }
    if (last)
        reply.last.assign(line.data(), line.size());
}

// Reads what has arrived into m_in; with `wait`, waits until something has (at most until
// `deadline`).
bool SmtpSession::Receive(bool wait, SessionResult& result, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        char buffer[16384];
        std::size_t n = 0;
        const CURLcode res = curl_easy_recv(m_curl, buffer, sizeof buffer, &n);
        if (res == CURLE_OK && n > 0) {
            m_in.append(buffer, n);
            return true;
        }
        if (res == CURLE_OK || (res != CURLE_AGAIN)) {
            Fail(result, FailureCause::ConnectionLost, CURLE_RECV_ERROR, m_lastCommand,
                 res == CURLE_OK ? "the server closed the connection" : curl_easy_strerror(res));
            return false;
        }
        if (!wait)
            return true;
        if (Wait(POLLIN, result, deadline) < 0)
            return false;
    }
}

// Waits for the socket until `deadline`; then the server is given up on.
int SmtpSession::Wait(short events, SessionResult& result, std::chrono::steady_clock::time_point deadline)
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
        Fail(result, FailureCause::ConnectionLost, CURLE_RECV_ERROR, m_lastCommand, "the connection is gone");
        return -1;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Fail(result, FailureCause::Timeout, CURLE_OPERATION_TIMEDOUT, m_lastCommand, "");
            return -1;
        }
        pollfd p{static_cast<int>(sock), events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0)
            return p.revents & (POLLERR | POLLHUP) ? (events | p.revents) : p.revents;
        if (ready < 0 && errno != EINTR) {
            Fail(result, FailureCause::ConnectionLost, CURLE_RECV_ERROR, m_lastCommand, std::strerror(errno));
            return -1;
        }
    }
}

} // namespace qelmail
