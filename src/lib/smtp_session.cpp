#include "smtp_session.h"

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

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string strip_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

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
SmtpStatus status_for(int curlCode, long smtpCode, const std::string& host)
{
    if (curlCode == CURLE_LOGIN_DENIED || smtpCode == 530 || smtpCode == 534 || smtpCode == 535)
        return SmtpStatus::LoginRefused;
    if (curlCode == CURLE_OPERATION_TIMEDOUT || (smtpCode >= 400 && smtpCode < 500))
        return SmtpStatus::Temporary;
    if (curlCode == CURLE_COULDNT_CONNECT)
        return SmtpStatus::Temporary;
    if (curlCode == CURLE_COULDNT_RESOLVE_HOST)
        return resolver_failed_for_now(host) ? SmtpStatus::Temporary : SmtpStatus::Permanent;
    if (smtpCode < 400 && (curlCode == CURLE_SEND_ERROR || curlCode == CURLE_RECV_ERROR || curlCode == CURLE_GOT_NOTHING))
        return SmtpStatus::Temporary;
    return SmtpStatus::Permanent;
}

void add_extension(SmtpExtensions& e, const std::string& keyword)
{
    e.keywords.push_back(keyword);
    std::string name = keyword.substr(0, keyword.find(' '));
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PIPELINING") {
        e.pipelining = true;
    } else if (name == "SIZE") {
        e.size = true;
        const std::size_t at = keyword.find_first_of("0123456789");
        if (at != std::string::npos)
            e.sizeLimit = std::strtoull(keyword.c_str() + at, nullptr, 10);
    } else if (name == "8BITMIME") {
        e.eightBitMime = true;
    } else if (name == "SMTPUTF8") {
        e.smtpUtf8 = true;
    }
}

// The dialogue libcurl holds while it connects, seen through its debug callback: the trace (with
// every credential redacted), the last command and reply (for the failure line), and the
// extensions of the last EHLO reply.
struct ConnectDialogue {
    const TraceSink* trace = nullptr;
    SmtpExtensions* extensions = nullptr;
    bool inAuth = false;   // from AUTH until a reply other than 334: the client sends credentials
    bool inEhlo = false;   // reading the reply to EHLO
    bool ehloFirst = false; // its first line names the server, not an extension
    bool sawReply = false;
    bool quitSent = false; // libcurl said QUIT on its way out: what follows explains nothing
    std::string lastCommand; // verb and argument of the last command, credentials never kept
    std::string lastReply;
    std::string partialIn;

    void Show(const std::string& line) const
    {
        if (trace && *trace)
            (*trace)(line);
    }
    void OnCommand(const std::string& line);
    void OnReply(const std::string& line);
};

void ConnectDialogue::OnCommand(const std::string& line)
{
    std::string shown = line;
    if (inAuth) {
        shown = "<redacted>";
    } else if (starts_with_nocase(line, "AUTH ")) {
        inAuth = true;
        const std::size_t space = line.find(' ', 5);
        if (space != std::string::npos)
            shown = line.substr(0, space) + " <redacted>";
    } else if (starts_with_nocase(line, "EHLO ")) {
        inEhlo = true;
        ehloFirst = true;
        *extensions = SmtpExtensions();
    }
    if (starts_with_nocase(line, "QUIT"))
        quitSent = true;
    else if (!quitSent && (!inAuth || shown != "<redacted>"))
        lastCommand = shown;
    Show("> " + shown);
}

void ConnectDialogue::OnReply(const std::string& line)
{
    sawReply = true;
    // The 221 that answers a QUIT libcurl sends after a refusal must not hide the refusal.
    if (!quitSent)
        lastReply = line;
    const long code = reply_code(line);
    const bool last = is_last_reply_line(line);
    if (inAuth && last && code != 334)
        inAuth = false;
    if (inEhlo) {
        if (code != 250) {
            *extensions = SmtpExtensions(); // refused: libcurl falls back to HELO, which has none
        } else if (ehloFirst) {
            ehloFirst = false;
        } else if (line.size() > 4) {
            add_extension(*extensions, line.substr(4));
        }
        if (last)
            inEhlo = false;
    }
    Show("< " + line);
}

void on_debug(ConnectDialogue& d, curl_infotype type, char* data, std::size_t size)
{
    switch (type) {
    case CURLINFO_TEXT:
        d.Show("* " + strip_line_end(std::string(data, size)));
        break;
    case CURLINFO_HEADER_IN: {
        d.partialIn.append(data, size);
        std::size_t end;
        while ((end = d.partialIn.find('\n')) != std::string::npos) {
            d.OnReply(strip_line_end(d.partialIn.substr(0, end)));
            d.partialIn.erase(0, end + 1);
        }
        break;
    }
    case CURLINFO_HEADER_OUT: {
        const std::string chunk(data, size);
        std::size_t start = 0;
        while (start < chunk.size()) {
            std::size_t end = chunk.find('\n', start);
            if (end == std::string::npos)
                end = chunk.size();
            d.OnCommand(strip_line_end(chunk.substr(start, end - start)));
            start = end + 1;
        }
        break;
    }
    default: // message data and TLS records are never shown
        break;
    }
}

// No exception may cross libcurl's C frames: should memory run out here, the line is lost, and
// the connection goes on.
int connect_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    try {
        on_debug(*static_cast<ConnectDialogue*>(user), type, data, size);
    } catch (...) {
    }
    return 0;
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
    if (!a.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, a.caFile.c_str());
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

bool StringSource::EightBit() const { return has_eight_bit(m_message); }

bool has_eight_bit(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 127)
            return true;
    return false;
}

SmtpSession::~SmtpSession() { Close(); }

SessionResult SmtpSession::Open(const SmtpAccount& account)
{
    if (m_curl && account == m_account) { // Send finds out whether it is still open
        m_account.timeout = account.timeout;
        m_wait = account.timeout;
        return SessionResult{};
    }
    Close();
    try {
        return Connect(account);
    } catch (...) {
        Drop();
        throw;
    }
}

SessionResult SmtpSession::Connect(const SmtpAccount& account)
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
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = std::string(account.tls == TlsChoice::Implicit ? "smtps://" : "smtp://") + account.host +
                            (account.port.empty() ? "" : ":" + account.port);
    set_connect_options(m_curl, account, url);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, errbuf);
    // The debug callback always runs (it remembers replies for the failure line and reads the
    // extensions); it traces only when a sink is set.
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, connect_debug);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, &dialogue);
    const CURLcode res = curl_easy_perform(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, nullptr);

    result.sawReply = dialogue.sawReply;
    result.command = dialogue.lastCommand;
    result.reply = dialogue.lastReply;
    result.smtpCode = reply_code(dialogue.lastReply);
    if (result.smtpCode == 0)
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &result.smtpCode);
    if (res != CURLE_OK) {
        Fail(result, res, dialogue.lastCommand, errbuf[0] ? errbuf : curl_easy_strerror(res));
        Drop();
        return result;
    }
    m_used = false;
    m_in.clear();
    m_lastMove = std::chrono::steady_clock::now();
    return result;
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
}

// A line of the trace; one that cannot be made (memory running out) is left out: the dialogue
// goes on.
void SmtpSession::Trace(char direction, const std::string& line) const noexcept
{
    if (!m_trace)
        return;
    try {
        m_trace(std::string(1, direction) + " " + line);
    } catch (...) {
    }
}

void SmtpSession::TraceReply(std::string_view line) const noexcept
{
    if (!m_trace)
        return;
    try {
        m_trace("< " + std::string(line));
    } catch (...) {
    }
}

void SmtpSession::Fail(SessionResult& result, int curlCode, const std::string& command, const std::string& text)
{
    result.status = status_for(curlCode, result.smtpCode, m_account.host);
    result.curlCode = curlCode;
    result.command = command;
    result.errorText = text;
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
        result = Connect(m_account);
        if (!result.ok())
            return result;
    }
    if (envelope.smtpUtf8 && !m_extensions.smtpUtf8) {
        Fail(result, CURLE_SEND_ERROR, "MAIL FROM:<" + envelope.sender + ">",
             "the server does not announce SMTPUTF8, which an address of this mail needs");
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
        result = Connect(m_account);
        if (!result.ok())
            return result;
        data = Reply();
        ready = SendEnvelope(envelope, source, result, data);
    }
    if (ready)
        SendData(source, data, result);
    if (m_curl)
        m_used = true;
    return result;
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
    for (const std::string& r : envelope.recipients) {
        commands.push_back("RCPT TO:<" + r + ">");
        result.recipients.push_back(RecipientReply{r, 0, ""});
    }
    const std::size_t end = commands.size();
    if (m_extensions.pipelining && (envelope.recipients.size() == 1 || envelope.allowPartial))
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
        result.refused.emplace_back(r.address, r.reply);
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
    if (!ReadReply(reply, result)) {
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

// One reply, all its lines traced. The text is kept only for a reply that is no success (its last
// line, and all its lines joined: the code, then the text of each): reading the answer to the end
// of data allocates nothing, so that once the server has taken the mail nothing can fail.
bool SmtpSession::ReadReply(Reply& reply, SessionResult& result)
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
            if (code / 100 != 2)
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
