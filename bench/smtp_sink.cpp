// A fast SMTP sink for the benchmarks: takes every mail and keeps nothing, at the speed of the
// loopback. It announces PIPELINING, SIZE and 8BITMIME, and STARTTLS when given a certificate;
// with --delay-ms it waits that long before answering each batch of commands it reads, as a server
// a wide-area round trip away would seem to. The end of the data is found by looking for dots
// (Base64 lines have none), not by reading lines. With --chunking it announces CHUNKING too and
// takes BDAT (RFC 3030), its chunk counted, answered with the commands before it in one batch.
//   smtp_sink --port-file FILE [--cert PEM --key PEM] [--delay-ms N] [--max-seconds N] [--chunking 1]
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Options : ServerOptions {
    std::string cert;
    std::string key;
    bool chunking = false;
};

SSL_CTX* g_tls = nullptr;

// One connection: plain until STARTTLS, then through OpenSSL.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }
    long Read(char* into, std::size_t size)
    {
        if (m_ssl) {
            const int n = SSL_read(m_ssl, into, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        const ssize_t n = ::recv(m_fd, into, size, 0);
        return n > 0 ? n : -1;
    }
    bool Write(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            long n = m_ssl ? SSL_write(m_ssl, text.data() + done, static_cast<int>(text.size() - done))
                           : ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool StartTls()
    {
        // OpenSSL reads each record's header and body with a call of their own: straight from the
        // socket, two recv calls a 16 KiB record, and the sink took more processor time than the
        // client it measures. A buffering BIO reads the socket a mebibyte at a time instead.
        m_ssl = SSL_new(g_tls);
        BIO* socket = BIO_new_socket(m_fd, BIO_NOCLOSE);
        BIO* buffered = BIO_new(BIO_f_buffer());
        if (!m_ssl || !socket || !buffered || BIO_set_read_buffer_size(buffered, 1 << 20) <= 0 || !BIO_up_ref(socket)) {
            BIO_free(socket);
            BIO_free(buffered);
            return false;
        }
        SSL_set0_rbio(m_ssl, BIO_push(buffered, socket));
        SSL_set0_wbio(m_ssl, socket);
        return SSL_accept(m_ssl) == 1;
    }
    bool Secure() const { return m_ssl != nullptr; }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
};

// Where "\r\n.\r\n" ends in `data` (just past it), given the four bytes before it; npos if not there.
std::size_t find_end(const std::string& before, const char* data, std::size_t size)
{
    // Across the boundary: the last four bytes of what came before and the first four of this.
    const std::string joint = before + std::string(data, size < 4 ? size : 4);
    const std::size_t j = joint.find("\r\n.\r\n");
    if (j != std::string::npos)
        return j + 5 - before.size();
    for (const char* dot = data; (dot = static_cast<const char*>(std::memchr(dot, '.', size - (dot - data))));
         ++dot) {
        const std::size_t at = static_cast<std::size_t>(dot - data);
        if (at >= 2 && at + 2 < size && dot[-2] == '\r' && dot[-1] == '\n' && dot[1] == '\r' && dot[2] == '\n')
            return at + 3;
    }
    return std::string::npos;
}

// Reads the message up to its end; `rest` gets what followed it. False when the client left.
bool sink_data(Connection& c, std::string& rest, char* buffer, std::size_t size)
{
    std::string before = "\r\n"; // the DATA line's own line end
    for (;;) {
        const long n = c.Read(buffer, size);
        if (n <= 0)
            return false;
        const std::size_t end = find_end(before, buffer, static_cast<std::size_t>(n));
        if (end != std::string::npos) {
            rest.assign(buffer + end, static_cast<std::size_t>(n) - end);
            return true;
        }
        before = (before + std::string(buffer + (n > 4 ? n - 4 : 0), static_cast<std::size_t>(n > 4 ? 4 : n)));
        before = before.substr(before.size() > 4 ? before.size() - 4 : 0);
    }
}

std::string upper_verb(const std::string& line)
{
    std::string verb = line.substr(0, line.find_first_of(" :"));
    for (char& ch : verb)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return verb;
}

void serve(int fd, Options options)
{
    Connection c(fd);
    const std::size_t kBuffer = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    std::string in;
    if (!c.Write("220 sink ESMTP\r\n"))
        return;
    std::string pending; // the answer to an end of data, sent with the answers to what followed it
    for (;;) {
        std::string out = std::move(pending);
        pending.clear();
        bool data = false, quit = false, tls = false;
        unsigned long long chunk = 0;
        bool bdat = false;
        std::size_t end;
        while (!data && !quit && !tls && !bdat && (end = in.find('\n')) != std::string::npos) {
            const std::string line = in.substr(0, end && in[end - 1] == '\r' ? end - 1 : end);
            in.erase(0, end + 1);
            const std::string verb = upper_verb(line);
            if (verb == "EHLO")
                out += std::string("250-sink\r\n250-PIPELINING\r\n250-SIZE\r\n250-8BITMIME\r\n") +
                       (options.chunking ? "250-CHUNKING\r\n" : "") +
                       (g_tls && !c.Secure() ? "250-STARTTLS\r\n" : "") + "250 OK\r\n";
            else if (verb == "STARTTLS" && g_tls && !c.Secure())
                out += "220 go ahead\r\n", tls = true;
            else if (verb == "DATA")
                out += "354 go ahead\r\n", data = true;
            else if (verb == "BDAT" && options.chunking)
                chunk = std::strtoull(line.c_str() + 4, nullptr, 10), bdat = true;
            else if (verb == "QUIT")
                out += "221 bye\r\n", quit = true;
            else
                out += "250 OK\r\n";
        }
        if (bdat) { // the chunk's bytes, then its answer with those before it
            while (in.size() < chunk) {
                chunk -= in.size();
                in.clear();
                const long n = c.Read(buffer.get(), kBuffer);
                if (n <= 0)
                    return;
                in.assign(buffer.get(), static_cast<std::size_t>(n));
            }
            in.erase(0, chunk);
            pending = out + "250 OK taken\r\n";
            continue;
        }
        if (!out.empty()) {
            if (options.delayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
            if (!c.Write(out) || quit || (tls && !c.StartTls()))
                return;
        }
        if (data) {
            std::string rest;
            if (!sink_data(c, rest, buffer.get(), kBuffer))
                return;
            // Commands pipelined after the end of data are answered in the same batch (one round
            // trip), as a server that reads them together does.
            in = rest;
            pending = "250 OK taken\r\n";
            continue;
        }
        if (in.find('\n') != std::string::npos)
            continue;
        const long n = c.Read(buffer.get(), kBuffer);
        if (n <= 0)
            return;
        in.append(buffer.get(), static_cast<std::size_t>(n));
    }
}

bool parse(int argc, char** argv, Options& o)
{
    return read_server_options(argc, argv, o, [&o](const std::string& name, const std::string& value) {
        if (name == "--cert")
            o.cert = value;
        else if (name == "--key")
            o.key = value;
        else if (name == "--chunking")
            o.chunking = value == "1";
        else
            return false;
        return true;
    });
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: smtp_sink --port-file FILE [--cert PEM --key PEM] [--delay-ms N] [--max-seconds N]\n");
        return 64;
    }
    alarm(static_cast<unsigned>(options.maxSeconds)); // the sink never outlives its benchmark
    if (!options.cert.empty()) {
        g_tls = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(g_tls, options.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(g_tls, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    const int listener = listen_on_loopback(options.portFile, "smtp_sink");
    if (listener < 0)
        return 1;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd, options).detach();
    }
}
