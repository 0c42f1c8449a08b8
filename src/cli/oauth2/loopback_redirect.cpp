#include "oauth2/loopback_redirect.h"

#include "text/mail_text.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace qelmail {

namespace {

constexpr std::size_t kMaxRequest = 8192;
constexpr long kReadMs = 10000; // for one connection's request line

using Query = std::map<std::string, std::string>;

// application/x-www-form-urlencoded, as the query of the redirect is (RFC 6749 section 4.1.2).
std::string form_decode(std::string text)
{
    // Plus signs are turned into spaces before the percent escapes are decoded, so that an escaped
    // plus survives: "a+b%2Bc" gives "a b+c".
    for (char& c : text)
        if (c == '+')
            c = ' ';
    int length = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length), curl_free);
    return plain ? std::string(plain.get(), static_cast<std::size_t>(length)) : std::string();
}

Query parse_query(const std::string& query)
{
    Query fields;
    std::size_t at = 0;
    // The bound is <= so that an empty query still ends cleanly: it makes one pass whose empty
    // pair is skipped. After the last pair `at` becomes size + 1, which stops the loop.
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        // The text is split while still escaped, so a %26 or %3D inside a value does not cut it.
        // When a name is repeated, the last value wins.
        const std::string pair = query.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (!pair.empty())
            fields[form_decode(pair.substr(0, equals))] =
                equals == std::string::npos ? "" : form_decode(pair.substr(equals + 1));
        at = end + 1;
    }
    return fields;
}

void answer(int fd, const char* status, const std::string& text)
{
    const std::string reply = std::string("HTTP/1.1 ") + status +
                              "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
    // MSG_NOSIGNAL keeps a browser that has already hung up from killing the process with SIGPIPE.
    // The result is dropped because the outcome of the wait does not depend on the page being
    // shown.
    ssize_t ignored = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)ignored;
}

// The request line's target, read within `ms` milliseconds; empty when none came.
std::string read_target(int fd, long ms)
{
    timeval limit{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char block[1024];
    while (head.size() < kMaxRequest && head.find("\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got <= 0)
            return "";
        head.append(block, static_cast<std::size_t>(got));
    }
    const std::size_t end = head.find("\r\n");
    const std::string line = head.substr(0, end);
    const std::size_t first = line.find(' '), last = line.rfind(' ');
    if (end == std::string::npos || line.compare(0, 4, "GET ") != 0 || first == last)
        return "";
    return line.substr(first + 1, last - first - 1);
}

} // namespace

bool LoopbackRedirect::Listen(std::string& error)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0; // a free port
    socklen_t size = sizeof address;
    // The calls stop at the first failure, so errno belongs to that one. getsockname comes last
    // because port 0 is replaced by a real one in bind.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = std::string("cannot listen on 127.0.0.1 for the redirect: ") + std::strerror(errno);
        return false;
    }
    m_port = ntohs(address.sin_port);
    return true;
}

std::string LoopbackRedirect::Uri() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

LoopbackRedirect::~LoopbackRedirect()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LoopbackRedirect::Wait(const std::string& state, long seconds, std::string& code, std::string& error,
                            std::string& reason)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    // However many other requests come (a browser also asks for /favicon.ico; any local program
    // may connect), only the deadline ends the wait.
    bool refusalSaid = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{m_fd, POLLIN, 0};
        const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string target = read_target(fd, std::min<long>(left, kReadMs));
        const std::size_t mark = target.find('?');
        if (target.substr(0, mark) != "/") {
            answer(fd, "404 Not Found", "not here\n");
            ::close(fd);
            continue;
        }
        Query query = parse_query(mark == std::string::npos ? "" : target.substr(mark + 1));
        if (query["state"] != state) {
            // Not the answer to our request (RFC 6749 section 10.12): refused, and we wait on.
            answer(fd, "400 Bad Request", "This redirect does not belong to the authorization qelmail asked for.\n");
            ::close(fd);
            if (!refusalSaid)
                std::fprintf(stderr, "qelmail: refused a redirect whose state does not match the request\n");
            refusalSaid = true;
            continue;
        }
        if (!query["error"].empty()) {
            error = query["error"];
            reason = "the provider refused the authorization: " + quote_for_error(error) +
                     (query["error_description"].empty() ? "" : " " + quote_for_error(query["error_description"]));
            answer(fd, "200 OK", "The authorization was not given; qelmail says why in its window.\n");
            ::close(fd);
            return false;
        }
        code = query["code"];
        answer(fd, code.empty() ? "400 Bad Request" : "200 OK",
               code.empty() ? "No authorization code came.\n" : "qelmail is authorized; you may close this page.\n");
        ::close(fd);
        if (!code.empty())
            return true;
    }
    error.clear();
    reason = "no authorization came back from the browser in time";
    return false;
}

} // namespace qelmail
