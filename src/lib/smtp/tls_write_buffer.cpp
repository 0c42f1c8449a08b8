// The data phase's TLS records gathered into large writes (see tls_write_buffer.h): OpenSSL's
// buffering BIO over a socket BIO of our own (send with MSG_NOSIGNAL), set as the session's write
// side in place of libcurl's for as long as the buffer is taken.
#include "smtp/tls_write_buffer.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qelmail {

namespace {

// The buffer's size: some 32 records a write. Larger buffers saved no more system time on the
// loopback and cost more memory.
constexpr int kBufferBytes = 512 * 1024;
// One SSL_write at most this much (its count is an int).
constexpr std::size_t kMaxWrite = std::size_t(1) << 30;

int socket_write(BIO* bio, const char* data, int size)
{
    auto* socket = static_cast<TlsWriteBuffer::Socket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(socket->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n >= 0) {
            socket->moved += static_cast<std::uint64_t>(n);
            return static_cast<int>(n);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        else
            socket->error = errno;
        return -1;
    }
}

// The socket keeps nothing back, so a flush has nothing to do; every other request is unknown here.
long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_method()
{
    static BIO_METHOD* const method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "qelmail socket");
        if (m && (!BIO_meth_set_write(m, socket_write) || !BIO_meth_set_ctrl(m, socket_ctrl))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// libcurl's TLS session is usable here only if libcurl runs on the very OpenSSL this code calls
// (the same library in the process, so the same version string).
bool same_openssl()
{
    static const bool same = [] {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        const char* ours = OpenSSL_version(OPENSSL_VERSION_STRING);
        return v && v->ssl_version && ours && std::string(v->ssl_version) == std::string("OpenSSL/") + ours;
    }();
    return same;
}

} // namespace

bool TlsWriteBuffer::Take(CURL* curl)
{
    Release();
    curl_tlssessioninfo* info = nullptr;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (!curl || !same_openssl() || !socket_method() || curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
        !info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals ||
        curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return false;
    SSL* ssl = static_cast<SSL*>(info->internals);
    BIO* curlBio = SSL_get_wbio(ssl);
    if (!curlBio || !SSL_is_init_finished(ssl))
        return false;
    BIO* socket = BIO_new(socket_method());
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!socket || !buffer || BIO_set_write_buffer_size(buffer, kBufferBytes) <= 0 || !BIO_up_ref(curlBio)) {
        BIO_free(socket);
        BIO_free(buffer);
        return false;
    }
    m_socket = Socket{static_cast<int>(fd), 0, 0};
    BIO_set_data(socket, &m_socket);
    BIO_set_init(socket, 1);
    BIO_push(buffer, socket);
    // SSL_set0_wbio lets go of the session's reference to libcurl's BIO (the one libcurl gave for
    // its write side; the read side keeps its own); the one taken above stays with us.
    SSL_set0_wbio(ssl, buffer);
    // A TLS 1.2 renegotiation would have SSL_write read, through libcurl's BIO outside a libcurl
    // call: none is accepted while the buffer is taken (the server gets a no_renegotiation alert).
    m_renegotiationWasOff = (SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION) != 0;
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    m_ssl = ssl;
    m_curlBio = curlBio;
    m_chain = buffer;
    return true;
}

TlsWriteBuffer::Status TlsWriteBuffer::Write(const char* data, std::size_t size, std::size_t& written)
{
    written = 0;
    if (size == 0)
        return Status::Done;
    m_socket.error = 0;
    ERR_clear_error();
    const int n = SSL_write(m_ssl, data, static_cast<int>(std::min(size, kMaxWrite)));
    if (n > 0) {
        written = static_cast<std::size_t>(n);
        return Status::Done;
    }
    return Trouble(SSL_get_error(m_ssl, n));
}

TlsWriteBuffer::Status TlsWriteBuffer::Flush()
{
    m_socket.error = 0;
    if (BIO_flush(m_chain) > 0)
        return Status::Done;
    if (BIO_should_retry(m_chain))
        return Status::Again;
    m_error = m_socket.error ? std::strerror(m_socket.error) : "the TLS records could not be written";
    return Status::Failed;
}

TlsWriteBuffer::Status TlsWriteBuffer::Trouble(int sslError)
{
    switch (sslError) {
    case SSL_ERROR_WANT_WRITE:
        return Status::Again;
    case SSL_ERROR_WANT_READ: // only a handshake makes SSL_write read, and none is let start
        m_error = "the server began a new TLS handshake in the middle of the message";
        break;
    case SSL_ERROR_SYSCALL:
        m_error = m_socket.error ? std::strerror(m_socket.error) : "the server closed the connection";
        break;
    default: {
        char text[256];
        const unsigned long e = ERR_peek_last_error();
        if (e) {
            ERR_error_string_n(e, text, sizeof text);
            m_error = text;
        } else {
            m_error = "the TLS session failed";
        }
    }
    }
    return Status::Failed;
}

void TlsWriteBuffer::Release() noexcept
{
    if (!m_ssl)
        return;
    if (!m_renegotiationWasOff)
        SSL_clear_options(m_ssl, SSL_OP_NO_RENEGOTIATION);
    // Frees the buffer (what it still holds is never sent) and its socket end; the session holds
    // libcurl's BIO again with the reference taken for it.
    SSL_set0_wbio(m_ssl, m_curlBio);
    m_ssl = nullptr;
    m_curlBio = nullptr;
    m_chain = nullptr;
}

} // namespace qelmail
