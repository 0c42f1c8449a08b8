#include "smtp/smtp_dialogue.h"

#include "text/mail_text.h"
#include "smtp/tls_write.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qelmail {

namespace {

// Keywords kept of one EHLO reply; a reply of more lines is still read, its further lines unkept.
constexpr int kMaxKeywords = 256;

std::string strip_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void show(const ConnectDialogue& d, const std::string& line)
{
    if (d.trace && *d.trace)
        (*d.trace)(line);
}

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
std::string redact_command(ConnectDialogue& d, const std::string& line)
{
    if (starts_with_nocase(line, "AUTH ")) {
        d.inAuth = d.authSent = true;
        const std::size_t space = line.find(' ', 5);
        return space == std::string::npos ? line : line.substr(0, space) + " <redacted>";
    }
    return d.inAuth ? "<redacted>" : line;
}

void add_extension(SmtpExtensions& e, const std::string& keyword)
{
    if (e.keywords.size() < static_cast<std::size_t>(kMaxKeywords))
        e.keywords.push_back(keyword);
    std::string name = keyword.substr(0, keyword.find_first_of(" ="));
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PIPELINING") {
        e.pipelining = true;
    } else if (name == "SIZE") {
        e.size = true;
        if (keyword.size() > 5)
            e.sizeLimit = std::strtoull(keyword.c_str() + 5, nullptr, 10);
    } else if (name == "8BITMIME") {
        e.eightBitMime = true;
    } else if (name == "SMTPUTF8") {
        e.smtpUtf8 = true;
    } else if (name == "DSN") {
        e.dsn = true;
    } else if (name == "AUTH" && keyword.size() > 5) {
        e.authOffer = keyword.substr(5);
    }
}

// A line of the reply to EHLO: the first names the server, each further one an extension.
void on_ehlo_line(ConnectDialogue& d, const std::string& line, bool last)
{
    const bool ok = line.size() >= 3 && line.compare(0, 3, "250") == 0;
    if (!ok)
        *d.extensions = SmtpExtensions(); // refused: libcurl falls back to HELO, which has none
    else if (d.ehloLines++ > 0 && line.size() > 4)
        add_extension(*d.extensions, line.substr(4));
    if (last)
        d.ehloLines = 0;
}

void on_reply_line(ConnectDialogue& d, const std::string& raw)
{
    const std::string line = strip_line_end(raw);
    if (d.inProxy) { // the proxy's answer, up to its empty line
        d.inProxy = !line.empty();
        show(d, "< " + escape_server_text(line));
        return;
    }
    d.sawReply = true;
    d.replyAfterTls = d.replyAfterTls || !d.tls.empty();
    // The 221 that answers a QUIT after a refusal must not hide the refusal.
    if (!d.quitSent)
        d.lastReply = line;
    const bool last = line.size() <= 3 || line[3] != '-';
    if (starts_with_nocase(d.lastCommand, "EHLO"))
        on_ehlo_line(d, line, last);
    else if (d.greetings == 0 && d.lastCommand.empty() && d.greeting.size() < static_cast<std::size_t>(kMaxKeywords))
        d.greeting.push_back(line);
    // A challenge keeps (or puts) the dialogue in the exchange; any other code libcurl acts on ends it.
    const long code = sasl_reply_code(raw);
    if (code == 334) {
        d.inAuth = true;
    } else if (code != 0) {
        d.loginRefused = d.inAuth && d.authSent && code >= 400;
        d.inAuth = false;
    }
    show(d, "< " + escape_server_text(line));
}

// The request to an HTTP proxy (CONNECT, before any SMTP): traced, its credentials redacted.
bool on_proxy_line(ConnectDialogue& d, const std::string& line)
{
    if (!d.inProxy && (d.sawReply || d.greetings > 0 || line.compare(0, 8, "CONNECT ") != 0))
        return false;
    d.inProxy = true;
    show(d, "> " + escape_server_text(starts_with_nocase(line, "Proxy-Authorization:")
                                          ? std::string("Proxy-Authorization: <redacted>")
                                          : line));
    return true;
}

void on_client_lines(ConnectDialogue& d, const std::string& chunk)
{
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t end = chunk.find('\n', start);
        if (end == std::string::npos)
            end = chunk.size();
        if (on_proxy_line(d, strip_line_end(chunk.substr(start, end - start)))) {
            start = end + 1;
            continue;
        }
        const std::string shown = redact_command(d, strip_line_end(chunk.substr(start, end - start)));
        if (starts_with_nocase(shown, "EHLO") || starts_with_nocase(shown, "HELO"))
            ++d.greetings;
        if (starts_with_nocase(shown, "QUIT")) {
            d.quitSent = true;
        } else if (!d.quitSent) {
            d.lastCommand = shown;
            if (starts_with_nocase(shown, "EHLO")) {
                *d.extensions = SmtpExtensions();
                d.ehloLines = 0;
            }
        }
        show(d, "> " + escape_server_text(shown));
        start = end + 1;
    }
}

// libcurl drops the connection without a word after a refused login (the server logs a lost
// connection); QUIT (RFC 5321 section 4.1.1.10) goes out first, while libcurl reads no further.
void quit_after_refused_login(CURL* curl, ConnectDialogue& d)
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

// libcurl states the TLS session it made and, when it checks a pin, the server's key.
void on_libcurl_text(ConnectDialogue& d, const std::string& text)
{
    static const char kTls[] = "SSL connection using ";
    static const char kPin[] = "public key hash: ";
    static const char kProxyUser[] = "Proxy auth using ";
    std::size_t at;
    if (text.compare(0, sizeof kProxyUser - 1, kProxyUser) == 0) { // names the proxy's user
        show(d, std::string("* ") + kProxyUser + "<redacted>");
        return;
    }
    if ((at = text.find(kTls)) != std::string::npos)
        d.tls = text.substr(at + sizeof kTls - 1, 128);
    else if (text.find("TLS handshake, Request CERT") != std::string::npos)
        d.certificateAsked = true;
    else if ((at = text.find(kPin)) != std::string::npos)
        d.serverKeyPin = text.substr(at + sizeof kPin - 1, 128);
    // libcurl's own words may quote the server.
    show(d, "* " + escape_server_text(text));
}

void on_debug(CURL* curl, ConnectDialogue& d, curl_infotype type, char* data, std::size_t size)
{
    switch (type) {
    case CURLINFO_TEXT:
        on_libcurl_text(d, strip_line_end(std::string(data, size)));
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
// the connection goes on.
int debug_callback(CURL* curl, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    try {
        on_debug(curl, *static_cast<ConnectDialogue*>(user), type, data, size);
    } catch (...) {
    }
    return 0;
}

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

// Reply lines reach the header callback one by one, after the debug callback has seen the command
// they answer; returning 0 stops the dialogue before the next command (AUTH, or nothing more)
// goes out. Allocates nothing, so that no exception can cross libcurl's C frames.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    ConnectDialogue& d = *static_cast<ConnectDialogue*>(user);
    const std::size_t n = size * count;
    std::size_t length = n;
    while (length && (data[length - 1] == '\n' || data[length - 1] == '\r'))
        --length;
    // Every SMTP reply line starts with a three-digit code (RFC 5321 section 4.2); libcurl would
    // skip any other line and wait on until the timeout for one that does.
    if (length < 3 || !std::isdigit(static_cast<unsigned char>(data[0])) ||
        !std::isdigit(static_cast<unsigned char>(data[1])) || !std::isdigit(static_cast<unsigned char>(data[2])) ||
        (length > 3 && data[3] != ' ' && data[3] != '-' && !(length == 4 && d.inAuth))) {
        d.notSmtp = true;
        return 0;
    }
    const bool greeting = starts_with_nocase(d.lastCommand, "EHLO") || starts_with_nocase(d.lastCommand, "HELO");
    if (!d.needSmtpUtf8 || !greeting || d.greetings < d.lastGreeting || length < 3 ||
        std::strncmp(data, "250", 3) != 0)
        return n;
    const bool lastLine = length == 3 || data[3] == ' ';
    if (lastLine && !d.extensions->smtpUtf8 && !is_keyword_line(data, length, "SMTPUTF8")) {
        d.stopped = true;
        return 0;
    }
    return n;
}

} // namespace

void watch_connect_dialogue(CURL* curl, ConnectDialogue& dialogue)
{
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &dialogue);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &dialogue);
}

void unwatch_connect_dialogue(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
}

} // namespace qelmail
