#include "smtp/smtp_session.h"
#include "smtp/trust_store.h"

#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qelmail {

namespace {

// A piece of the data stream at least this long is written as it is; shorter ones (text around a
// stuffed dot) are gathered first.
constexpr std::size_t kDirectWrite = 64 * 1024;
// A reply line longer than this is not an SMTP reply (RFC 5321 allows 512 octets).
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// The QUIT at the end waits at most this long: the mail is already delivered.
constexpr long kQuitWait = 10;
// Room kept for received bytes, so that reading the answer to the end of data allocates nothing.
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

// libcurl says only that a name did not resolve. Asking the resolver once more tells a name that
// does not exist (permanent) from a resolver that could not answer now (EAI_AGAIN: temporary).
bool resolver_failed_for_now(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    return rc == EAI_AGAIN;
}

// The one classification of a failure: what it means for the mail. A refused login; a timeout,
// a 4xx reply, nothing listening or no route to the host (a server that restarts, a network that
// comes back: libcurl reports both, and a connect timeout, as COULDNT_CONNECT), a resolver that
// could not answer now, or a connection that went away without a refusal is worth a retry;
// anything else (a 5xx refusal, a host name that does not exist, TLS) would fail again the same way.
SmtpStatus status_for(const SessionResult& r, const std::string& host)
{
    const int curlCode = r.curlCode;
    const long smtpCode = r.smtpCode;
    if (r.tooLarge)
        return SmtpStatus::Permanent;
    // A login was given and no AUTH went out: libcurl found no SASL mechanism that both sides
    // know, or the server offers no AUTH at all. Either way the server would say so again.
    if ((curlCode == CURLE_LOGIN_DENIED && !r.authSent) || r.loginUnused)
        return SmtpStatus::Permanent;
    if (curlCode == CURLE_LOGIN_DENIED || smtpCode == 530 || smtpCode == 534 || smtpCode == 535)
        return SmtpStatus::LoginRefused;
    if (curlCode == CURLE_OPERATION_TIMEDOUT || (smtpCode >= 400 && smtpCode < 500))
        return SmtpStatus::Temporary;
    if (curlCode == CURLE_COULDNT_CONNECT)
        return SmtpStatus::Temporary;
    if (curlCode == CURLE_COULDNT_RESOLVE_HOST)
        return resolver_failed_for_now(host) ? SmtpStatus::Temporary : SmtpStatus::Permanent;
    // A reply too large to read (libcurl's own limit) is no lost connection.
    if (r.errorText.find("Too large response") != std::string::npos)
        return SmtpStatus::Permanent;
    if (smtpCode < 400 && (curlCode == CURLE_SEND_ERROR || curlCode == CURLE_RECV_ERROR || curlCode == CURLE_GOT_NOTHING))
        return SmtpStatus::Temporary;
    return SmtpStatus::Permanent;
}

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

void set_connect_options(CURL* curl, const SmtpAccount& a, const std::string& url)
{
    if (!a.userName.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, a.userName.c_str());
        if (!a.oauth2Token.empty())
            curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, a.oauth2Token.c_str());
        else
            curl_easy_setopt(curl, CURLOPT_PASSWORD, a.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trust_store(curl, a.caFile);
    if (a.tls == TlsChoice::StartTls)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, a.timeout);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, a.timeout);
    // Connect, negotiate TLS, EHLO and authenticate, then hand the connection over.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
}

} // namespace

bool SmtpAccount::operator==(const SmtpAccount& o) const
{
    return host == o.host && port == o.port && tls == o.tls && caFile == o.caFile && userName == o.userName &&
           password == o.password && oauth2Token == o.oauth2Token;
}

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

bool has_eight_bit(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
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
    const CURLcode ready = curl_ready();
    m_curl = ready == CURLE_OK ? curl_easy_init() : nullptr;
    if (!m_curl) {
        Fail(result, ready == CURLE_OK ? CURLE_FAILED_INIT : ready, "",
             ready == CURLE_OK ? "libcurl could not create a handle"
                               : std::string("libcurl could not be set up: ") + curl_easy_strerror(ready));
        result.noHandle = true;
        return result;
    }
    ConnectDialogue dialogue;
    dialogue.trace = &m_trace;
    dialogue.extensions = &m_extensions;
    dialogue.needSmtpUtf8 = needSmtpUtf8;
    dialogue.lastGreeting = account.tls == TlsChoice::StartTls ? 2 : 1;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = std::string(account.tls == TlsChoice::Implicit ? "smtps://" : "smtp://") + account.host +
                            (account.port.empty() ? "" : ":" + account.port);
    set_connect_options(m_curl, account, url);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, errbuf);
    // The callbacks always run (they remember replies for the failure line and read the
    // extensions); they trace only when a sink is set.
    watch_connect_dialogue(m_curl, dialogue);
    const CURLcode res = curl_easy_perform(m_curl);
    unwatch_connect_dialogue(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, nullptr);

    result.sawReply = dialogue.sawReply;
    result.authSent = dialogue.authSent;
    result.command = dialogue.lastCommand;
    result.reply = dialogue.lastReply;
    result.smtpCode = reply_code(dialogue.lastReply);
    if (result.smtpCode == 0)
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &result.smtpCode);
    if (dialogue.stopped) {
        // Not libcurl's failure and not the server's refusal: no codes.
        Fail(result, 0, dialogue.lastCommand, "");
        result.smtpCode = 0;
        result.smtpUtf8Missing = true;
        result.status = SmtpStatus::Permanent;
        Drop();
        return result;
    }
    if (res != CURLE_OK) {
        Fail(result, res, dialogue.lastCommand, errbuf[0] ? errbuf : curl_easy_strerror(res));
        result.authOffer = m_extensions.authOffer;
        Drop();
        return result;
    }
    m_used = false;
    m_in.clear();
    m_in.reserve(kReplyBuffer);
    m_lastMove = std::chrono::steady_clock::now();
    if (!account.userName.empty() && !dialogue.authSent)
        RefuseUnusedLogin(result);
    return result;
}

// libcurl skips SASL, without a word, when the EHLO reply has no AUTH line it takes: the login
// the caller asked for would go unused, and the mail out unauthenticated. Nothing is sent; QUIT
// ends the connection.
void SmtpSession::RefuseUnusedLogin(SessionResult& result)
{
    result.loginUnused = true;
    result.authOffer = m_extensions.authOffer;
    result.smtpCode = 0; // the server refused nothing
    Fail(result, 0, result.command, "");
    Close();
}

// False when the server has closed the connection (or is closing it: an unasked reply such as
// 421) since it was last used.
bool SmtpSession::StillOpen()
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return false;
    pollfd p{static_cast<int>(sock), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
        return true;
    char byte[256];
    std::size_t n = 0;
    const CURLcode res = curl_easy_recv(m_curl, byte, sizeof byte, &n);
    return res == CURLE_AGAIN; // readable with nothing to read: a TLS record of its own (a ticket)
}

void SmtpSession::Drop()
{
    if (m_curl)
        curl_easy_cleanup(m_curl);
    m_curl = nullptr;
    m_used = false;
    m_in.clear();
    m_out.clear();
    m_extensions = SmtpExtensions();
}

void SmtpSession::Close() noexcept
{
    if (!m_curl)
        return;
    try {
        if (StillOpen()) {
            SessionResult ignored;
            Reply reply;
            m_wait = std::min(m_account.timeout, kQuitWait);
            Exchange("QUIT", reply, ignored);
        }
    } catch (...) { // no QUIT then: the connection goes all the same
    }
    Drop();
    wipe_secret(m_account.password);
    wipe_secret(m_account.oauth2Token);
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

void SmtpSession::Fail(SessionResult& result, int curlCode, const std::string& command, const std::string& text)
{
    result.curlCode = curlCode;
    result.command = command;
    result.errorText = text;
    result.status = status_for(result, m_account.host);
}

void SmtpSession::FailLocal(SessionResult& result, const std::string& text)
{
    result.status = SmtpStatus::Local;
    result.curlCode = CURLE_ABORTED_BY_CALLBACK;
    result.command = "DATA";
    result.errorText = text;
}

// A reply other than the one the command needs. One that is no refusal (a 250 where 354 belongs)
// is an odd reply, not a lost connection.
void SmtpSession::FailOnReply(SessionResult& result, const std::string& command, const Reply& reply, int curlCode)
{
    result.smtpCode = reply.code;
    result.reply = reply.last;
    Fail(result, reply.code < 400 ? CURLE_WEIRD_SERVER_REPLY : curlCode, command, "");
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
    result.sawReply = true;
    if (!m_curl) {
        Fail(result, CURLE_FAILED_INIT, "", "no connection is open");
        return result;
    }
    if (!StillOpen()) {
        Drop();
        result = Connect(m_account, envelope.smtpUtf8);
        if (!result.ok())
            return result;
    }
    if (envelope.smtpUtf8 && !m_extensions.smtpUtf8) {
        // An open connection to a server without SMTPUTF8: nothing of this mail goes out.
        Fail(result, 0, "", "");
        result.smtpUtf8Missing = true;
        result.status = SmtpStatus::Permanent;
        return result;
    }
    Reply data;
    bool ready = SendEnvelope(envelope, source, result, data);
    if (!ready && m_used && result.smtpCode == 0 && result.command == "RSET") {
        // The server closed the connection after the last mail (as some do after a number of
        // mails), before RSET was answered: nothing of this mail was taken, so a fresh
        // connection gets it.
        Drop();
        result = Connect(m_account, envelope.smtpUtf8);
        if (!result.ok())
            return result;
        data = Reply();
        ready = SendEnvelope(envelope, source, result, data);
    }
    if (ready && !OverServerSize(source, result))
        SendData(source, data, result);
    else if (!ready)
        OverServerSize(source, result);
    if (m_curl)
        m_used = true;
    return result;
}

// RFC 1870: a message larger than the SIZE the server announced is not sent. The server may have
// refused MAIL for it already (552); if it took MAIL all the same, the transaction ends before
// DATA (RSET begins the next one). True when the message is too large.
bool SmtpSession::OverServerSize(const MessageSource& source, SessionResult& result) const
{
    const std::uint64_t limit = m_extensions.sizeLimit;
    if (limit == 0 || source.Size() <= limit)
        return false;
    const bool refusedMail = result.smtpCode == 552 && result.command.compare(0, 10, "MAIL FROM:") == 0;
    if (!result.ok() && !refusedMail)
        return false;
    if (result.ok())
        result.curlCode = CURLE_ABORTED_BY_CALLBACK;
    result.tooLarge = true;
    result.serverSize = limit;
    result.status = SmtpStatus::Permanent;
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
        result.recipients.push_back(RecipientReply{r, 0, ""});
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
        RecipientReply& r = result.recipients[i - mail - 1];
        r.code = replies[i].code;
        r.reply = replies[i].joined;
        if (r.code / 100 == 2) {
            ++accepted;
            continue;
        }
        result.refused.emplace_back(r.address, escape_server_text(r.reply));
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
// while the mail goes to all or none, ends the round. False when the connection failed.
bool SmtpSession::SendCommands(const std::vector<std::string>& commands, std::vector<Reply>& replies,
                               bool allowPartial, SessionResult& result)
{
    if (m_extensions.pipelining) {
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
    Trace('>', command);
    m_lastCommand = command;
    const std::string line = command + "\r\n";
    return WriteAll(line.data(), line.size(), false, result) && ReadReply(reply, result);
}

// DATA, the message dot-stuffed as it streams, and the end of data. A source that fails or gives
// other than the size it announced ends the transfer without the final CRLF.CRLF.
bool SmtpSession::SendData(MessageSource& source, Reply reply, SessionResult& result)
{
    if (reply.code == 0 && !Exchange("DATA", reply, result))
        return false;
    if (reply.code != 354) {
        FailOnReply(result, "DATA", reply, CURLE_SEND_ERROR);
        return false;
    }
    result.smtpCode = reply.code;
    result.reply = reply.last; // "354 ...": a stall in the data phase is told from a silent server
    bool sent = StreamMessage(source, result);
    if (sent) {
        // The end of data goes out with the last gathered bytes, in one write.
        m_out += m_previous[0] == '\r' && m_previous[1] == '\n' ? ".\r\n" : "\r\n.\r\n";
        sent = Flush(result);
    }
    if (!sent) { // dropped without the end of data: the server keeps nothing
        Drop();
        return false;
    }
    m_lastCommand = ".";
    if (!ReadReply(reply, result, false)) {
        Drop();
        return false;
    }
    if (reply.code / 100 != 2) {
        FailOnReply(result, ".", reply, CURLE_WEIRD_SERVER_REPLY);
        return false;
    }
    result.smtpCode = reply.code; // the mail is taken: from here on nothing allocates
    return true;
}

// The message itself, chunk by chunk, exactly the size the source announced.
bool SmtpSession::StreamMessage(MessageSource& source, SessionResult& result)
{
    m_sent = 0;
    m_total = source.Size();
    m_previous[0] = '\r';
    m_previous[1] = '\n';
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        std::string error;
        if (!source.NextChunk(data, size, error) || m_sent + size > m_total) {
            FailLocal(result, error.empty() ? "the message grew while it was sent" : error);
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
        FailLocal(result, "the message shrank while it was sent");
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

// Writes everything, waiting for the socket as needed; with `collectReplies`, replies that arrive
// meanwhile are read, so that a long pipelined group cannot block both sides.
bool SmtpSession::WriteAll(const char* data, std::size_t size, bool collectReplies, SessionResult& result)
{
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        const CURLcode res = curl_easy_send(m_curl, data + done, size - done, &n);
        if (res == CURLE_OK) {
            done += n;
            m_lastMove = std::chrono::steady_clock::now();
            continue;
        }
        if (res != CURLE_AGAIN) {
            Fail(result, CURLE_SEND_ERROR, m_lastCommand, curl_easy_strerror(res));
            return false;
        }
        const int events = Wait(static_cast<short>(POLLOUT | (collectReplies ? POLLIN : 0)), result);
        if (events < 0)
            return false;
        if ((events & POLLIN) && !Receive(false, result))
            return false;
    }
    return true;
}

// One reply, all its lines traced, its text kept (the last line, and all its lines joined: the
// code, then the text of each). With `successText` off the text of a 2xx reply is not kept: so
// reading the answer to the end of data allocates nothing, and once the server has taken the mail
// nothing can fail.
bool SmtpSession::ReadReply(Reply& reply, SessionResult& result, bool successText)
{
    reply.last.clear();
    reply.joined.clear();
    for (;;) {
        std::size_t end;
        while ((end = m_in.find('\n')) != std::string::npos) {
            std::size_t length = end;
            while (length > 0 && (m_in[length - 1] == '\r' || m_in[length - 1] == '\n'))
                --length;
            const std::string_view line(m_in.data(), length);
            TraceReply(line);
            const long code = reply_code(line);
            const bool last = is_last_reply_line(line);
            if (code == 0) {
                Fail(result, CURLE_WEIRD_SERVER_REPLY, m_lastCommand, "");
                result.reply.assign(line.data(), line.size());
                m_in.erase(0, end + 1);
                return false;
            }
            if (successText || code / 100 != 2)
                KeepReplyLine(reply, line, last);
            m_in.erase(0, end + 1);
            if (last) {
                reply.code = code;
                return true;
            }
        }
        if (m_in.size() > kMaxReplyLine) {
            Fail(result, CURLE_WEIRD_SERVER_REPLY, m_lastCommand, "a reply line too long");
            return false;
        }
        if (!Receive(true, result))
            return false;
    }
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

// Reads what has arrived into m_in; with `wait`, waits until something has (or the timeout).
bool SmtpSession::Receive(bool wait, SessionResult& result)
{
    for (;;) {
        char buffer[16384];
        std::size_t n = 0;
        const CURLcode res = curl_easy_recv(m_curl, buffer, sizeof buffer, &n);
        if (res == CURLE_OK && n > 0) {
            m_in.append(buffer, n);
            m_lastMove = std::chrono::steady_clock::now();
            return true;
        }
        if (res == CURLE_OK || (res != CURLE_AGAIN)) {
            Fail(result, CURLE_RECV_ERROR, m_lastCommand,
                 res == CURLE_OK ? "the server closed the connection" : curl_easy_strerror(res));
            return false;
        }
        if (!wait)
            return true;
        if (Wait(POLLIN, result) < 0)
            return false;
    }
}

// Waits for the socket; the time is counted from the last byte that moved, so that a server which
// keeps the connection open but takes or gives nothing is given up on after the timeout.
int SmtpSession::Wait(short events, SessionResult& result)
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
        Fail(result, CURLE_RECV_ERROR, m_lastCommand, "the connection is gone");
        return -1;
    }
    const auto deadline = m_lastMove + std::chrono::seconds(m_wait);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            Fail(result, CURLE_OPERATION_TIMEDOUT, m_lastCommand, "");
            return -1;
        }
        pollfd p{static_cast<int>(sock), events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0)
            return p.revents & (POLLERR | POLLHUP) ? (events | p.revents) : p.revents;
        if (ready < 0 && errno != EINTR) {
            Fail(result, CURLE_RECV_ERROR, m_lastCommand, std::strerror(errno));
            return -1;
        }
    }
}

} // namespace qelmail
