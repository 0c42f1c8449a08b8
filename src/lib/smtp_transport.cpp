#include "smtp_transport.h"

#include "mail_text.h"
#include "tls_write.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qelmail {

namespace {

using Clock = std::chrono::steady_clock;

// What the dialogue has shown so far, gathered from libcurl's debug callback whether or not the
// trace is printed: it names the refused recipient and tells a TLS mix-up from a silent server.
struct Dialogue {
    const std::function<void(const std::string&)>* trace = nullptr; // null or empty: no trace
    bool inAuth = false;      // from the client's AUTH until a reply ends the SASL exchange
    bool authSent = false;    // an AUTH command went out
    bool sawReply = false;    // any reply at all, the greeting included
    bool quitSent = false;    // QUIT went out on the way out: what follows explains nothing
    bool loginRefused = false; // the reply that ended the SASL exchange was a refusal
    std::string lastCommand;  // verb and argument of the last command, credentials never kept
    std::string lastReply;    // the last reply line, as sent (escape before showing)
    std::string authOffer;    // the mechanisms of the last EHLO reply's AUTH line
    long long serverSize = 0; // the last EHLO reply's SIZE (RFC 1870), 0 when none
    Clock::time_point lastActivity = Clock::now(); // the last byte either way
    std::string partialIn;
    std::string reply;        // the reply being read: its lines joined, one code in front
    // libcurl sends one RCPT TO per recipient, in the job's order, each after the reply to the one
    // before (no pipelining), so the n-th RCPT reply is about recipients[n - 1].
    const std::vector<std::string>* recipients = nullptr;
    std::size_t rcptSent = 0;
    std::vector<std::pair<std::string, std::string>> refused; // replies escaped
    int greetings = 0;        // EHLO (or HELO) commands sent so far
};

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string strip_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string verb_of(const std::string& command) { return command.substr(0, command.find(' ')); }

// The reply code libcurl reads from one raw reply line (line end included) during a SASL exchange,
// 0 when it reads none: three digits and a space, or any line of five octets, whose leading digits
// it takes as the code ("334x" LF counts as a challenge).
long sasl_reply_code(const std::string& raw)
{
    if (raw.size() < 4 || !std::isdigit(static_cast<unsigned char>(raw[0])) ||
        !std::isdigit(static_cast<unsigned char>(raw[1])) || !std::isdigit(static_cast<unsigned char>(raw[2])))
        return 0;
    if (raw[3] == ' ')
        return std::strtol(raw.substr(0, 3).c_str(), nullptr, 10);
    return raw.size() == 5 ? std::strtol(raw.c_str(), nullptr, 10) : 0;
}

// A client line as it may be shown. Redaction goes by the state of the dialogue, not by what the
// lines say: from the AUTH command until the server's reply ends the exchange, every client line
// is a credential (user names, passwords, tokens, or their Base64 forms).
std::string redact_command(Dialogue& d, const std::string& line)
{
    if (starts_with_nocase(line, "AUTH ")) {
        d.inAuth = d.authSent = true;
        const std::size_t space = line.find(' ', 5);
        return space == std::string::npos ? line : line.substr(0, space) + " <redacted>";
    }
    return d.inAuth ? "<redacted>" : line;
}

void show(const Dialogue& d, const std::string& line)
{
    if (d.trace && *d.trace)
        (*d.trace)(line);
}

// The AUTH and SIZE keywords of an EHLO reply (RFC 4954, RFC 1870).
void note_extension(Dialogue& d, const std::string& line)
{
    if (line.size() < 4 || line.compare(0, 3, "250") != 0)
        return;
    const std::string keyword = line.substr(4);
    if (starts_with_nocase(keyword, "AUTH ") || starts_with_nocase(keyword, "AUTH="))
        d.authOffer = keyword.substr(5);
    else if (starts_with_nocase(keyword, "SIZE "))
        d.serverSize = std::strtoll(keyword.c_str() + 5, nullptr, 10);
}

// A whole reply has come in; a refusal of RCPT TO is remembered with its recipient.
void on_reply(Dialogue& d)
{
    // libcurl takes a recipient as accepted on a 2xx reply only.
    const bool accepted = !d.reply.empty() && d.reply[0] == '2';
    if (!accepted && !d.quitSent && starts_with_nocase(d.lastCommand, "RCPT TO:") && d.rcptSent > 0) {
        const bool known = d.recipients && d.rcptSent <= d.recipients->size();
        d.refused.emplace_back(known ? (*d.recipients)[d.rcptSent - 1] : d.lastCommand.substr(8),
                               escape_server_text(d.reply));
    }
    d.reply.clear();
}

void on_reply_line(Dialogue& d, const std::string& raw)
{
    const std::string line = strip_line_end(raw);
    d.sawReply = true;
    // The 221 that answers the QUIT libcurl sends after a refusal must not hide the refusal.
    if (!d.quitSent)
        d.lastReply = line;
    if (starts_with_nocase(d.lastCommand, "EHLO"))
        note_extension(d, line);
    // A challenge keeps (or puts) the dialogue in the exchange; any other code libcurl acts on ends it.
    const long code = sasl_reply_code(raw);
    if (code == 334) {
        d.inAuth = true;
    } else if (code != 0) {
        d.loginRefused = d.inAuth && d.authSent && code >= 400;
        d.inAuth = false;
    }
    // A reply of several lines (RFC 5321 section 4.2.1) is kept as one: the code, then the text of
    // each line. Its last line has a space (or nothing) after the code.
    const bool last = line.size() <= 3 || line[3] != '-';
    if (d.reply.empty())
        d.reply = line.size() > 3 ? line.substr(0, 3) + " " + line.substr(4) : line;
    else if (line.size() > 4)
        d.reply += " " + line.substr(4);
    show(d, "< " + escape_server_text(line));
    if (last)
        on_reply(d);
}

void on_client_lines(Dialogue& d, const std::string& chunk)
{
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string::npos)
            end = chunk.size();
        const std::string shown = redact_command(d, strip_line_end(chunk.substr(start, end - start)));
        if (starts_with_nocase(shown, "EHLO") || starts_with_nocase(shown, "HELO"))
            ++d.greetings;
        if (starts_with_nocase(shown, "QUIT")) {
            d.quitSent = true;
        } else if (!d.quitSent) {
            d.lastCommand = shown;
            if (starts_with_nocase(shown, "EHLO"))
                d.authOffer.clear(), d.serverSize = 0;
        }
        if (starts_with_nocase(shown, "RCPT TO:"))
            ++d.rcptSent;
        show(d, "> " + escape_server_text(shown));
        start = end + 1;
    }
}

// libcurl drops the connection without a word after a refused login (the server logs a lost
// connection); QUIT (RFC 5321 section 4.1.1.10) goes out first, while libcurl reads no further.
void quit_after_refused_login(CURL* curl, Dialogue& d)
{
    if (d.quitSent || !write_on_tls_session(curl, "QUIT\r\n", 6))
        return;
    d.quitSent = true;
    show(d, "> QUIT");
    // The server's 221, a short bounded wait, so that it reads the QUIT before the connection goes.
    const std::string reply = read_line_on_tls_session(curl, 2000);
    if (!reply.empty())
        show(d, "< " + escape_server_text(reply));
}

void on_debug(CURL* curl, Dialogue& d, curl_infotype type, char* data, std::size_t size)
{
    if (type != CURLINFO_TEXT)
        d.lastActivity = Clock::now();
    switch (type) {
    case CURLINFO_TEXT:
        // libcurl's own words may quote the server.
        show(d, "* " + escape_server_text(strip_line_end(std::string(data, size))));
        break;
    case CURLINFO_HEADER_IN: {
        d.partialIn.append(data, size);
        std::size_t end;
        while ((end = d.partialIn.find('\n')) != std::string::npos) {
            on_reply_line(d, d.partialIn.substr(0, end + 1));
            d.partialIn.erase(0, end + 1);
            if (d.loginRefused)
                quit_after_refused_login(curl, d);
        }
        break;
    }
    case CURLINFO_HEADER_OUT:
        on_client_lines(d, std::string(data, size));
        break;
    default: // message data and TLS records are never shown
        break;
    }
}

// No exception may cross libcurl's C frames: should memory run out here, the line is lost, and
// the transfer goes on.
int debug_callback(CURL* curl, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    try {
        on_debug(curl, *static_cast<Dialogue*>(user), type, data, size);
    } catch (...) {
    }
    return 0;
}

// The service extensions of the EHLO reply that MAIL follows (after STARTTLS, the second one).
// Reply lines reach libcurl's header callback one by one, after the debug callback has seen the
// command they answer; returning 0 there stops the dialogue before the next command goes out.
struct Extensions {
    const Dialogue* dialogue = nullptr;
    int lastGreeting = 1;  // the EHLO whose reply counts: 2 when STARTTLS comes between
    bool needSmtpUtf8 = false;
    bool smtpUtf8 = false; // announced
    bool stopped = false;  // the dialogue was stopped for want of SMTPUTF8
};

// "250-KEYWORD" or "250 KEYWORD", alone or with parameters after a space (RFC 5321 section 4.1.1.1).
bool is_keyword_line(const char* line, std::size_t length, const char* keyword) noexcept
{
    const std::size_t n = std::strlen(keyword);
    if (length < 4 + n || (length > 4 + n && line[4 + n] != ' '))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(line[4 + i])) != keyword[i])
            return false;
    return true;
}

// Allocates nothing, so that no exception can cross libcurl's C frames.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    Extensions& e = *static_cast<Extensions*>(user);
    const std::size_t n = size * count;
    std::size_t length = n;
    while (length && (data[length - 1] == '\n' || data[length - 1] == '\r'))
        --length;
    const Dialogue& d = *e.dialogue;
    const bool greeting = starts_with_nocase(d.lastCommand, "EHLO") || starts_with_nocase(d.lastCommand, "HELO");
    if (!greeting || d.greetings < e.lastGreeting || length < 3 || std::strncmp(data, "250", 3) != 0)
        return n;
    if (is_keyword_line(data, length, "SMTPUTF8"))
        e.smtpUtf8 = true;
    const bool lastLine = length == 3 || data[3] == ' ';
    if (lastLine && e.needSmtpUtf8 && !e.smtpUtf8) {
        e.stopped = true;
        return 0;
    }
    return n;
}

struct Progress {
    const SmtpJob* job = nullptr;
    const Dialogue* dialogue = nullptr;
    bool shown = false;
    curl_off_t lastNow = -1;
    curl_off_t total = 0;
    Clock::time_point lastMove = Clock::now();
    bool stalled = false;
    bool Uploaded() const { return total > 0 && lastNow == total; }
};

// Called about once a second, also while libcurl waits for a reply. libcurl's own low-speed check
// averages over a window of several seconds and its reply timeout restarts for each wait, so a
// stall is caught here instead: no byte moving either way for `timeout` seconds ends the transfer.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) noexcept
{
    Progress& p = *static_cast<Progress*>(user);
    const auto now = Clock::now();
    p.total = ultotal;
    if (ulnow != p.lastNow) {
        p.lastNow = ulnow;
        p.lastMove = now;
    }
    // Once the transfer has failed, libcurl says QUIT before it returns: a server that stalled gets
    // no further wait, any other one second to answer.
    const auto quiet = now - std::max(p.lastMove, p.dialogue->lastActivity);
    const auto limit = p.dialogue->quitSent ? std::chrono::seconds(p.stalled ? 0 : 1) : std::chrono::seconds(p.job->timeout);
    if (quiet >= limit) {
        p.stalled = true;
        return 1;
    }
    if (p.job->progress && ultotal > 0) {
        try {
            p.job->progress(static_cast<long long>(ulnow), static_cast<long long>(ultotal));
        } catch (...) { // a sink that fails shows nothing; the transfer goes on
        }
        p.shown = true;
    }
    return 0;
}

std::string mode_text(const SmtpJob& job, const std::string& port)
{
    const char* mode = job.tls == TlsChoice::Implicit ? "implicit TLS" : job.tls == TlsChoice::StartTls ? "STARTTLS" : "no TLS";
    return std::string(mode) + " on port " + port;
}

bool is_tls_failure(CURLcode code)
{
    return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
           code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER || code == CURLE_SSL_CACERT_BADFILE ||
           code == CURLE_USE_SSL_FAILED || code == CURLE_SSL_ISSUER_ERROR;
}

// What a failed transfer comes to: its kind and one line in the user's terms.
struct Diagnosis {
    FailureKind kind = FailureKind::Permanent;
    std::string text; // "" when libcurl's own text is all there is to say
    bool tooLarge = false;
};

// Everything the failure line is made from.
struct Evidence {
    CURLcode code;
    long smtpCode;
    std::string libcurlSays; // escaped: libcurl's text may quote the server
    std::string reply;       // the last reply, escaped
    std::string port;
    const Dialogue& d;
    const SmtpJob& job;
    bool uploaded; // every byte of the message was taken
};

std::string tls_text(const Evidence& e)
{
    if (e.code == CURLE_USE_SSL_FAILED)
        return "the server on port " + e.port + " does not offer STARTTLS, and the mail is not sent without TLS" +
               (e.port == kImplicitTlsPort ? "; port " + e.port + " usually expects implicit TLS (--tls implicit)" : "");
    if (e.code == CURLE_PEER_FAILED_VERIFICATION || e.code == CURLE_SSL_CACERT_BADFILE ||
        e.code == CURLE_SSL_ISSUER_ERROR)
        return "TLS (" + mode_text(e.job, e.port) + ") failed: the server's certificate was not accepted (" +
               e.libcurlSays + "); use --cacert FILE to trust a private CA";
    std::string line = "TLS handshake (" + mode_text(e.job, e.port) + ") failed: " + e.libcurlSays;
    if (e.job.tls == TlsChoice::Implicit && !e.d.sawReply &&
        (e.libcurlSays.find("wrong version number") != std::string::npos ||
         e.libcurlSays.find("packet length too long") != std::string::npos))
        line += "; the server answered in plain text, so port " + e.port + " probably expects STARTTLS (--tls starttls)";
    return line;
}

std::string timeout_text(const Evidence& e)
{
    const std::string seconds = std::to_string(e.job.timeout) + " seconds";
    if (!e.d.sawReply)
        return "no greeting from the server within " + seconds +
               (e.job.tls == TlsChoice::StartTls
                    ? "; if port " + e.port + " expects implicit TLS (usual for 465), use --tls implicit"
                    : "");
    const bool inData = starts_with_nocase(e.d.lastCommand, "DATA") && e.d.lastReply.compare(0, 3, "354") == 0;
    if (inData && e.uploaded)
        return "the server did not answer the end of the message within " + seconds;
    if (inData)
        return "the server took no more of the message for " + seconds;
    if (e.d.lastCommand.empty())
        return "the server did not answer within " + seconds;
    return "the server did not answer " + verb_of(e.d.lastCommand) + " within " + seconds;
}

std::string refusal_text(const Evidence& e)
{
    const std::string& command = e.d.lastCommand;
    if (e.job.allowPartial && e.d.refused.size() > 1 && e.d.refused.size() == e.job.recipients.size())
        return "the server refused all " + std::to_string(e.d.refused.size()) + " recipients; the last, " +
               command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "RCPT TO:"))
        return "the server refused recipient " + command.substr(8) + ": " + e.reply;
    if (starts_with_nocase(command, "MAIL FROM:"))
        return "the server refused sender " + command.substr(10) + ": " + e.reply;
    if (command.empty())
        return "the server refused the connection: " + e.reply;
    if (starts_with_nocase(command, "DATA") || command == ".")
        return "the server refused the message: " + e.reply;
    return "the server replied: " + e.reply;
}

// A dialogue that went wrong without a refusal: an answer out of turn, a reply too large to read,
// or a connection that went away.
bool broken_dialogue(const Evidence& e, Diagnosis& out)
{
    const std::string& command = e.d.lastCommand;
    if (starts_with_nocase(command, "DATA") && e.smtpCode > 0 && e.smtpCode < 400 && e.smtpCode != 354) {
        out.text = "the server answered DATA with \"" + e.reply + "\" instead of 354, so the message was not sent";
        return true;
    }
    if (e.libcurlSays.find("Too large response") != std::string::npos) {
        out.text = "the server's reply to " + (command.empty() ? std::string("the connection") : verb_of(command)) +
                   " is too large to read (" + e.libcurlSays + ")";
        return true;
    }
    if (e.code == CURLE_RECV_ERROR || e.code == CURLE_SEND_ERROR || e.code == CURLE_GOT_NOTHING) {
        // The connection went away in the middle of the dialogue without a refusal: worth a retry.
        out.kind = FailureKind::Temporary;
        if (!e.d.sawReply)
            return false;
        out.text = starts_with_nocase(command, "DATA")
                       ? "the server closed the connection in the middle of the message"
                       : "the server closed the connection after " +
                             (command.empty() ? std::string("its greeting") : verb_of(command));
        return true;
    }
    return false;
}

// libcurl found no SASL mechanism that both sides know, so it sent no AUTH at all.
std::string no_common_mechanism_text(const Evidence& e)
{
    const char* secret = e.job.oauth2Token.empty() ? "a password" : "an OAuth2 token";
    const std::string offer = escape_server_text(e.d.authOffer);
    return std::string("the server offers no login method that works with ") + secret +
           (offer.empty() ? " (its EHLO reply names no AUTH mechanism)" : " (it offers " + offer + ")");
}

bool over_server_size(const Evidence& e)
{
    return e.job.message && e.d.serverSize > 0 && static_cast<long long>(e.job.message->size()) > e.d.serverSize &&
           (e.code == CURLE_ABORTED_BY_CALLBACK || (e.smtpCode == 552 && starts_with_nocase(e.d.lastCommand, "MAIL FROM:")));
}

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

// The one classification of a failed transfer.
Diagnosis diagnose(const Evidence& e)
{
    Diagnosis out;
    if (over_server_size(e)) {
        out.tooLarge = true;
        out.text = "the message (" + std::to_string(e.job.message->size()) + " bytes) is larger than the server's limit of " +
                   std::to_string(e.d.serverSize) + " bytes (SIZE), so it is not sent";
    } else if (is_tls_failure(e.code)) {
        out.text = tls_text(e);
    } else if (e.code == CURLE_OPERATION_TIMEDOUT) {
        out.kind = FailureKind::Temporary;
        out.text = timeout_text(e);
    } else if (e.code == CURLE_LOGIN_DENIED && !e.d.authSent) {
        out.text = no_common_mechanism_text(e);
    } else if (e.code == CURLE_LOGIN_DENIED || e.smtpCode == 530 || e.smtpCode == 534 || e.smtpCode == 535) {
        out.kind = FailureKind::LoginRefused;
        out.text = "the server refused the login for " + quote_for_error(e.job.userName) +
                   (e.reply.empty() ? "" : ": " + e.reply);
        if (e.code != CURLE_LOGIN_DENIED && e.smtpCode >= 400)
            out.text = refusal_text(e);
    } else if (e.smtpCode >= 400 && !e.reply.empty()) {
        out.kind = e.smtpCode < 500 ? FailureKind::Temporary : FailureKind::Permanent;
        out.text = refusal_text(e);
    } else if (e.code == CURLE_COULDNT_CONNECT || e.code == CURLE_COULDNT_RESOLVE_HOST) {
        // Nothing listening (refused) or no route to the host (unreachable): a server that restarts,
        // a network that comes back. libcurl reports both, and a connect timeout, as COULDNT_CONNECT.
        out.kind = e.code == CURLE_COULDNT_CONNECT || resolver_failed_for_now(e.job.host) ? FailureKind::Temporary
                                                                                         : FailureKind::Permanent;
        if (e.libcurlSays != curl_easy_strerror(e.code))
            out.text = e.libcurlSays;
    } else if (!broken_dialogue(e, out) && e.libcurlSays != curl_easy_strerror(e.code)) {
        out.text = e.libcurlSays;
    }
    return out;
}

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

// What one transfer needs to stay alive while libcurl runs it.
struct Transfer {
    Dialogue dialogue;
    Extensions extensions;
    Progress progress;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CurlList recipients;
    std::string url;
    UploadSource source{nullptr, 0};
    curl_socket_t socket = CURL_SOCKET_BAD; // the connection's socket, once libcurl has one
};

int note_socket(void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<Transfer*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

void set_connection_options(CURL* curl, const SmtpJob& job, Transfer& t)
{
    t.url = std::string(job.tls == TlsChoice::Implicit ? "smtps://" : "smtp://") + job.host +
            (job.port.empty() ? "" : ":" + job.port);
    if (!job.userName.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, job.userName.c_str());
        if (!job.oauth2Token.empty())
            curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, job.oauth2Token.c_str());
        else
            curl_easy_setopt(curl, CURLOPT_PASSWORD, job.password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!job.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, job.caFile.c_str());
    if (job.tls == TlsChoice::StartTls)
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A server that stops answering must not hang the program: bound the connect, every wait for a
    // reply, and any stretch of the upload that moves less than one byte a second.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, job.timeout);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, job.timeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, job.timeout);
    // The debug callback always runs (it remembers replies for the failure line); it shows lines
    // only with a trace sink.
    t.dialogue.trace = &job.trace;
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t.dialogue);
}

void set_upload_options(CURL* curl, const SmtpJob& job, Transfer& t)
{
    for (const std::string& r : job.recipients)
        t.recipients.reset(curl_slist_append(t.recipients.release(), r.c_str()));
    t.source = UploadSource{job.message, 0, &t.dialogue.serverSize};
    t.dialogue.recipients = &job.recipients;
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, job.sender.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, t.recipients.get());
    // libcurl 7.69 to 8.1 spell it with three L (8.2 adds CURLOPT_MAIL_RCPT_ALLOWFAILS and keeps
    // this name). With it, libcurl goes on past a refused RCPT TO and sends DATA when at least one
    // recipient was accepted; with every recipient refused it fails as before.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT_ALLLOWFAILS, job.allowPartial ? 1L : 0L);
    // For an SMTP upload libcurl passes no server reply to the write callback even with this on
    // (checked: standard output stays empty), so it is kept as the classic option set has it.
    curl_easy_setopt(curl, CURLOPT_HEADER, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, upload_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t.source);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Announced as SIZE= (RFC 1870), so that a server with a limit refuses before the upload.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message->size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    // libcurl 7.88 itself adds SMTPUTF8 to MAIL FROM when the server announced it and an envelope
    // address is not ASCII; the header callback stops the dialogue when it did not.
    t.extensions.dialogue = &t.dialogue;
    t.extensions.lastGreeting = job.tls == TlsChoice::StartTls ? 2 : 1;
    t.extensions.needSmtpUtf8 = !job.smtpUtf8Address.empty();
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t.extensions);
    t.progress.job = &job;
    t.progress.dialogue = &t.dialogue;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t.progress);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

SmtpOutcome outcome_of(CURL* curl, CURLcode res, const SmtpJob& job, Transfer& t)
{
    SmtpOutcome outcome;
    long responseCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    const std::string& last = t.dialogue.lastReply;
    if (last.size() >= 3 && std::isdigit(static_cast<unsigned char>(last[0])))
        responseCode = std::strtol(last.substr(0, 3).c_str(), nullptr, 10);
    outcome.curlCode = res;
    outcome.smtpCode = responseCode;
    if (t.extensions.stopped) {
        // Not libcurl's failure and not the server's refusal: no codes.
        outcome.curlCode = 0;
        outcome.smtpCode = 0;
        outcome.kind = FailureKind::Permanent;
        outcome.text = "the server does not announce SMTPUTF8 (RFC 6531), which the address " +
                       quote_for_error(job.smtpUtf8Address) + " needs for its UTF-8 local part; nothing was sent";
        outcome.refused = std::move(t.dialogue.refused);
        return outcome;
    }
    if (res == CURLE_OK) {
        // Moved, not copied: after a delivery nothing may fail.
        outcome.refused = std::move(t.dialogue.refused);
        return outcome;
    }
    const std::string port = !job.port.empty() ? job.port : job.tls == TlsChoice::Implicit ? kImplicitTlsPort : "25";
    const Evidence evidence{res,  responseCode, escape_server_text(t.errbuf[0] ? t.errbuf : curl_easy_strerror(res)),
                            escape_server_text(last), port, t.dialogue, job, t.progress.Uploaded()};
    const Diagnosis diagnosis = diagnose(evidence);
    outcome.kind = diagnosis.kind;
    outcome.tooLarge = diagnosis.tooLarge;
    outcome.text = diagnosis.text;
    if (outcome.text.empty())
        outcome.text = std::string("the transfer failed: ") + curl_easy_strerror(res);
    outcome.refused = std::move(t.dialogue.refused);
    return outcome;
}

// Waits up to `seconds` for the socket of a connect-only handle to be readable.
bool wait_readable(CURL* curl, long seconds)
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        return false;
    pollfd fd{static_cast<int>(sock), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(seconds * 1000)) > 0;
}

// After a settings check libcurl leaves the connection open and would close it without a word:
// say QUIT (RFC 5321 section 4.1.1.10) and wait, a bounded time, for the server's answer.
void say_quit(CURL* curl, const SmtpJob& job, Dialogue& d)
{
    std::size_t sent = 0;
    if (curl_easy_send(curl, "QUIT\r\n", 6, &sent) != CURLE_OK || sent != 6)
        return;
    show(d, "> QUIT");
    std::string reply;
    char buffer[512];
    const auto deadline = Clock::now() + std::chrono::seconds(std::min(job.timeout, 10L));
    for (int reads = 0; reads < 64 && reply.find('\n') == std::string::npos && Clock::now() < deadline; ++reads) {
        std::size_t got = 0;
        const CURLcode rc = curl_easy_recv(curl, buffer, sizeof buffer, &got);
        if (rc == CURLE_AGAIN && wait_readable(curl, 1))
            continue;
        if (rc != CURLE_OK || got == 0)
            break;
        reply.append(buffer, got);
    }
    if (!reply.empty())
        show(d, "< " + escape_server_text(strip_line_end(reply.substr(0, reply.find('\n')))));
}

} // namespace

const char* const kImplicitTlsPort = "465";

TlsChoice automatic_tls(const std::string& port)
{
    return port == kImplicitTlsPort ? TlsChoice::Implicit : TlsChoice::StartTls;
}

std::size_t upload_read(char* buffer, std::size_t size, std::size_t count, void* stream) noexcept
{
    UploadSource& source = *static_cast<UploadSource*>(stream);
    // A server that announced a smaller SIZE than the message gets none of it.
    if (source.offset == 0 && source.serverSize && *source.serverSize > 0 &&
        static_cast<long long>(source.message->size()) > *source.serverSize)
        return CURL_READFUNC_ABORT;
    const std::size_t left = source.message->size() - source.offset;
    const std::size_t n = std::min(size * count, left);
    std::memcpy(buffer, source.message->data() + source.offset, n);
    source.offset += n;
    return n;
}

namespace {

// curl_global_init must not run in two threads at once, nor beside other libcurl calls; the first
// transfer of the process runs it, once, and every later one waits for it. The library never calls
// curl_global_cleanup: an embedder may go on using libcurl.
CURLcode curl_ready()
{
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

} // namespace

SmtpOutcome smtp_submit(const SmtpJob& job)
{
    const CURLcode ready = curl_ready();
    CurlHandle curl(ready == CURLE_OK ? curl_easy_init() : nullptr);
    if (!curl) {
        SmtpOutcome outcome;
        outcome.kind = FailureKind::Permanent;
        outcome.noHandle = true;
        outcome.curlCode = ready;
        outcome.text = ready == CURLE_OK ? "libcurl could not create a handle"
                                         : std::string("libcurl could not be set up: ") + curl_easy_strerror(ready);
        return outcome;
    }
    Transfer t;
    set_connection_options(curl.get(), job, t);
    if (job.message)
        set_upload_options(curl.get(), job, t);
    else // connect, negotiate TLS and authenticate, then stop
        curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);

    CURLcode res = curl_easy_perform(curl.get());
    if (res == CURLE_ABORTED_BY_CALLBACK && t.progress.stalled)
        res = CURLE_OPERATION_TIMEDOUT;
    if (t.progress.shown && job.progressDone)
        job.progressDone();
    SmtpOutcome outcome = outcome_of(curl.get(), res, job, t);
    if (!job.message && res == CURLE_OK)
        say_quit(curl.get(), job, t.dialogue);
    // A server that stopped answering would make libcurl's QUIT wait the timeout once more.
    if (res == CURLE_OPERATION_TIMEDOUT && t.socket != CURL_SOCKET_BAD)
        ::shutdown(t.socket, SHUT_RDWR);
    curl.reset(); // libcurl's own QUIT after a transfer goes out here, before the outcome is handed back
    return outcome;
}

} // namespace qelmail
