// What libcurl says while it connects: the trace, the last command and reply, the EHLO extensions.
#include "smtp/smtp_dialogue.h"

#include "text/mail_text.h"

#include <cctype>
#include <cstdlib>

namespace qelmail {

namespace {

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
    if (d.lastCommand.empty() && d.facts.greeting.size() < static_cast<std::size_t>(kMaxKeywords))
        d.facts.greeting.push_back(line); // before any command: the greeting
    d.sawReply = true;
    d.replyAfterTls = d.replyAfterTls || d.facts.tls.Done();
    d.lastReply = line;
    const bool last = line.size() <= 3 || line[3] != '-';
    if (starts_with_nocase(d.lastCommand, "EHLO"))
        on_ehlo_line(d, line, last);
    show(d, "< " + escape_server_text(line));
}

// The request to an HTTP proxy (CONNECT, before any SMTP): traced, its credentials redacted.
bool on_proxy_line(ConnectDialogue& d, const std::string& line)
{
    if (!d.inProxy && (d.sawReply || !d.lastCommand.empty() || line.compare(0, 8, "CONNECT ") != 0))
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
        d.lastCommand = strip_line_end(chunk.substr(start, end - start));
        if (starts_with_nocase(d.lastCommand, "EHLO")) { // the reply to the last one counts
            *d.extensions = SmtpExtensions();
            d.ehloLines = 0;
        }
        show(d, "> " + escape_server_text(d.lastCommand));
        start = end + 1;
    }
}

// libcurl's own words, for the trace only (the TLS session's facts come from OpenSSL,
// tls_facts.h); it names an HTTP proxy's user, which is not shown.
void on_libcurl_text(ConnectDialogue& d, const std::string& text)
{
    static const char kProxyUser[] = "Proxy auth using ";
    if (text.compare(0, sizeof kProxyUser - 1, kProxyUser) == 0) {
        show(d, std::string("* ") + kProxyUser + "<redacted>");
        return;
    }
    // libcurl's own words may quote the server.
    show(d, "* " + escape_server_text(text));
}

void on_debug(ConnectDialogue& d, curl_infotype type, char* data, std::size_t size)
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
        }
        break;
    }
    case CURLINFO_HEADER_OUT:
        on_client_lines(d, std::string(data, size));
        break;
    default: // TLS records are never shown
        break;
    }
}

// No exception may cross libcurl's C frames: should memory run out here, the line is lost, and
// the connection goes on.
int debug_callback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    try {
        on_debug(*static_cast<ConnectDialogue*>(user), type, data, size);
    } catch (...) {
    }
    return 0;
}

// Each reply line reaches the header callback after the debug callback has seen it. Every SMTP
// reply line starts with a three-digit code and a space, a hyphen or its end (RFC 5321 section
// 4.2); libcurl skips any other line and waits on for one until the timeout, so such a line ends
// the dialogue here (returning 0 stops the transfer). Allocates nothing, so that no exception can
// cross libcurl's C frames.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    ConnectDialogue& d = *static_cast<ConnectDialogue*>(user);
    const std::size_t n = size * count;
    std::size_t length = n;
    while (length && (data[length - 1] == '\n' || data[length - 1] == '\r'))
        --length;
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(data[i])) != 0; };
    if (length < 3 || !digit(0) || !digit(1) || !digit(2) || (length > 3 && data[3] != ' ' && data[3] != '-')) {
        d.notSmtp = true;
        return 0;
    }
    return n;
}

} // namespace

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
    } else if (name == "CHUNKING") {
        e.chunking = true;
    } else if (name == "BINARYMIME") {
        e.binaryMime = true;
    } else if (name == "AUTH" && keyword.size() > 5) {
        e.authOffer = keyword.substr(5);
    }
}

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
