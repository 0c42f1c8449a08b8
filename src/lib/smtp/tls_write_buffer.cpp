// The data phase's TLS records gathered into large writes, sent by a thread of their own (see
// tls_write_buffer.h): a BIO of ours, set as the session's write side in place of libcurl's for as
// long as the buffers are taken, fills one buffer while the sending thread writes the other.
#include "smtp/tls_write_buffer.h"

#include "smtp/tls_facts.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qelmail {

namespace {

// Each buffer's size: some 32 records a write. Larger buffers saved no more system time on the
// loopback and cost more memory.
constexpr std::size_t kBufferBytes = 512 * 1024;
// One SSL_write at most this much (its count is an int).
constexpr std::size_t kMaxWrite = std::size_t(1) << 30;
// The longest the session waits at a time for the sending thread (then it looks at the socket for
// replies, and at the clock), and the sending thread for the socket (then it looks for the end).
constexpr auto kSlice = std::chrono::milliseconds(50);

} // namespace

struct TlsWriteBuffer::Shared {
    int fd = -1;
    std::vector<char> buffers[2];
    // The session's side: the buffer it fills, and how much of it is filled.
    int filling = 0;
    std::size_t filled = 0;
    // Under the lock: the bytes of the other buffer the sending thread has still to send (0: it
    // waits for work), the end asked for, and the errno of a failed send (the thread then ends).
    std::mutex lock;
    std::condition_variable changed;
    std::size_t flight = 0;
    bool stop = false;
    int error = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false}; // `error` is set: read without the lock by every write
    std::atomic<std::uint64_t> moved{0};
    std::thread sender;

    // Hands the filled buffer to the sending thread, once it is done with the other (waiting a
    // slice at most). False when it is still busy, or failed.
    bool HandOff()
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait_for(held, kSlice, [this] { return flight == 0 || error != 0; });
        if (flight != 0 || error != 0)
            return false;
        flight = filled;
        filling ^= 1;
        filled = 0;
        changed.notify_all();
        return true;
    }

    // True once everything given is on the socket (waiting a slice at most).
    bool Drained()
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait_for(held, kSlice, [this] { return flight == 0 || error != 0; });
        return flight == 0 && error == 0;
    }

    int Error()
    {
        std::lock_guard<std::mutex> held(lock);
        return error;
    }

    // The sending thread: each buffer handed over goes to the socket whole, in order.
    void Send()
    {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [this] { return stop || flight != 0; });
            if (stop)
                return;
            const char* data = buffers[filling ^ 1].data();
            const std::size_t size = flight;
            held.unlock();
            const int failure = SendAll(data, size);
            held.lock();
            error = failure;
            this->failed = failure != 0;
            flight = 0;
            changed.notify_all();
            if (failure)
                return;
        }
    }

    // 0, or the errno that ended the sending. A full socket is waited for a slice at a time, until
    // the end is asked for: the session's clock decides when a stall is too long. The socket is
    // libcurl's, non-blocking; sends never wait in the kernel.
    int SendAll(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (stopping) // the connection is being dropped: what is left is never sent
                return ECANCELED;
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
                moved += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return errno;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(kSlice.count()));
        }
        return 0;
    }
};

namespace {

// The session's end of the buffers: SSL_write's records are copied in; a full buffer goes to the
// sending thread, or, while it is still busy with the other, the write is to be tried again.
int buffer_write(BIO* bio, const char* data, int size)
{
    auto* shared = static_cast<TlsWriteBuffer::Shared*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (shared->failed)
        return -1;
    if (shared->filled == kBufferBytes && !shared->HandOff()) {
        if (!shared->Error())
            BIO_set_retry_write(bio);
        return -1;
    }
    const std::size_t take = std::min(static_cast<std::size_t>(size), kBufferBytes - shared->filled);
    std::memcpy(shared->buffers[shared->filling].data() + shared->filled, data, take);
    shared->filled += take;
    if (shared->filled == kBufferBytes)
        shared->HandOff();
    return static_cast<int>(take);
}

// A flush is asked for by OpenSSL only after handshake messages, which never come while the buffers
// are taken (no renegotiation); the end of the data phase flushes through TlsWriteBuffer::Flush.
long buffer_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* buffer_method()
{
    static BIO_METHOD* const method = [] {
        const int index = BIO_get_new_index();
        BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "qelmail TLS write buffer");
        if (m && (!BIO_meth_set_write(m, buffer_write) || !BIO_meth_set_ctrl(m, buffer_ctrl))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// libcurl's TLS session is usable here only if libcurl runs on the very OpenSSL this code calls
// (the same library in the process, so the same version string).
// The sending thread, started with every signal blocked: signals stay the caller's threads' own.
bool start_sender(TlsWriteBuffer::Shared& shared)
{
    sigset_t all, before;
    sigfillset(&all);
    if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0)
        return false;
    bool started = true;
    try {
        shared.sender = std::thread([&shared] { shared.Send(); });
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

} // namespace

TlsWriteBuffer::TlsWriteBuffer() = default;

TlsWriteBuffer::~TlsWriteBuffer() { Release(); }

bool TlsWriteBuffer::Take(CURL* curl)
{
    Release();
    SSL* ssl = static_cast<SSL*>(curl_openssl_session(curl));
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (!ssl || !buffer_method() || curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD)
        return false;
    BIO* curlBio = SSL_get_wbio(ssl);
    if (!curlBio || !SSL_is_init_finished(ssl))
        return false;
    std::unique_ptr<Shared> shared;
    try {
        shared.reset(new Shared);
        shared->buffers[0].resize(kBufferBytes);
        shared->buffers[1].resize(kBufferBytes);
    } catch (...) {
        return false;
    }
    shared->fd = static_cast<int>(fd);
    BIO* ours = BIO_new(buffer_method());
    if (!ours || !BIO_up_ref(curlBio)) {
        BIO_free(ours);
        return false;
    }
    if (!start_sender(*shared)) {
        BIO_free(ours);
        BIO_free(curlBio);
        return false;
    }
    BIO_set_data(ours, shared.get());
    BIO_set_init(ours, 1);
    // SSL_set0_wbio lets go of the session's reference to libcurl's BIO (the one libcurl gave for
    // its write side; the read side keeps its own); the one taken above stays with us.
    SSL_set0_wbio(ssl, ours);
    // A TLS 1.2 renegotiation would have SSL_write read, through libcurl's BIO outside a libcurl
    // call: none is accepted while the buffers are taken (the server gets a no_renegotiation alert).
    m_renegotiationWasOff = (SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION) != 0;
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    m_ssl = ssl;
    m_curlBio = curlBio;
    m_shared = std::move(shared);
    return true;
}

std::uint64_t TlsWriteBuffer::Moved() const { return m_shared ? m_shared->moved.load() : 0; }

TlsWriteBuffer::Status TlsWriteBuffer::Write(const char* data, std::size_t size, std::size_t& written)
{
    written = 0;
    if (size == 0)
        return Status::Done;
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
    Shared& s = *m_shared;
    if ((s.filled == 0 || s.HandOff()) && s.Drained())
        return Status::Done;
    if (const int e = s.Error()) {
        m_error = std::strerror(e);
        return Status::Failed;
    }
    return Status::Again;
}

bool TlsWriteBuffer::Readable() const
{
    pollfd p{m_shared->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

TlsWriteBuffer::Status TlsWriteBuffer::Trouble(int sslError)
{
    switch (sslError) {
    case SSL_ERROR_WANT_WRITE:
        return Status::Again;
    case SSL_ERROR_WANT_READ: // only a handshake makes SSL_write read, and none is let start
        m_error = "the server began a new TLS handshake in the middle of the message";
        break;
    case SSL_ERROR_SYSCALL: {
        const int e = m_shared->Error();
        m_error = e ? std::strerror(e) : "the server closed the connection";
        break;
    }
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
    {
        std::lock_guard<std::mutex> held(m_shared->lock);
        m_shared->stop = true;
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    m_shared->sender.join();
    if (!m_renegotiationWasOff)
        SSL_clear_options(m_ssl, SSL_OP_NO_RENEGOTIATION);
    // Frees our BIO (what the buffers still hold is never sent); the session holds libcurl's BIO
    // again with the reference taken for it.
    SSL_set0_wbio(m_ssl, m_curlBio);
    m_ssl = nullptr;
    m_curlBio = nullptr;
    m_shared.reset();
}

} // namespace qelmail
