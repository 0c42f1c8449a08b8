#include "smtp/tls_write.h"

#include <dlfcn.h>
#include <poll.h>

#include <chrono>

namespace qelmail {

namespace {

// OpenSSL's functions as libcurl's own copy of the library has them in this process: looked up,
// not linked, so that the library needs nothing beyond libcurl. The session is opaque here.
struct OpenSsl {
    int (*write)(void* ssl, const void* buffer, int length) = nullptr;
    int (*read)(void* ssl, void* buffer, int length) = nullptr;
    int (*error)(const void* ssl, int result) = nullptr;
    int (*fd)(const void* ssl) = nullptr;
    bool Found() const { return write && read && error && fd; }
};
constexpr int kWantRead = 2; // SSL_ERROR_WANT_READ, part of OpenSSL's ABI since 0.9

const OpenSsl& open_ssl()
{
    static const OpenSsl functions = [] {
        OpenSsl f;
        f.write = reinterpret_cast<decltype(f.write)>(::dlsym(RTLD_DEFAULT, "SSL_write"));
        f.read = reinterpret_cast<decltype(f.read)>(::dlsym(RTLD_DEFAULT, "SSL_read"));
        f.error = reinterpret_cast<decltype(f.error)>(::dlsym(RTLD_DEFAULT, "SSL_get_error"));
        f.fd = reinterpret_cast<decltype(f.fd)>(::dlsym(RTLD_DEFAULT, "SSL_get_fd"));
        return f;
    }();
    return functions;
}

// The OpenSSL session of the connection, or nullptr.
void* session_of(CURL* curl)
{
    curl_tlssessioninfo* info = nullptr;
    if (!open_ssl().Found() || curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL)
        return nullptr;
    return info->internals;
}

} // namespace

bool write_on_tls_session(CURL* curl, const char* bytes, std::size_t length)
{
    void* ssl = session_of(curl);
    return ssl && open_ssl().write(ssl, bytes, static_cast<int>(length)) == static_cast<int>(length);
}

std::string read_line_on_tls_session(CURL* curl, int millis)
{
    void* ssl = session_of(curl);
    std::string line;
    if (!ssl)
        return line;
    const OpenSsl& f = open_ssl();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    char c;
    while (line.size() < 512 && std::chrono::steady_clock::now() < deadline) {
        const int got = f.read(ssl, &c, 1);
        if (got == 1) {
            if (c == '\n')
                break;
            if (c != '\r')
                line += c;
            continue;
        }
        if (f.error(ssl, got) != kWantRead)
            break;
        pollfd fd{f.fd(ssl), POLLIN, 0};
        if (::poll(&fd, 1, 100) < 0)
            break;
    }
    return line;
}

} // namespace qelmail
