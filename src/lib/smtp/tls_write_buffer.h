// The data phase's writes under TLS, gathered into few system calls. libcurl hands each TLS record
// (16 KiB at most) to the socket on its own, one send(2) per record; while a message goes out, this
// takes over the write side of libcurl's OpenSSL session instead: the session's records are
// collected in a large buffer and written to the socket a buffer at a time, without SIGPIPE. Reads
// stay libcurl's throughout. When the data phase ends the buffer is written out and libcurl's own
// write side given back exactly as it was. Where it cannot be set up (another TLS library, a plain
// connection, a TLS layer that is not the socket's own), nothing changes and libcurl writes as ever.
#ifndef QELMAIL_TLS_WRITE_BUFFER_H
#define QELMAIL_TLS_WRITE_BUFFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct ssl_st;
struct bio_st;

namespace qelmail {

class TlsWriteBuffer {
public:
    enum class Status {
        Done,   // the bytes were taken (Write) or are all on the socket (Flush)
        Again,  // the socket is full: wait until it is writable, then call again with the same bytes
        Failed, // the connection broke; Error() says how
    };

    TlsWriteBuffer() = default;
    ~TlsWriteBuffer() { Release(); }
    TlsWriteBuffer(const TlsWriteBuffer&) = delete;
    TlsWriteBuffer& operator=(const TlsWriteBuffer&) = delete;

    // Takes over the writes of the TLS session of libcurl's connection, until Release. False, with
    // nothing changed, when that cannot be done; then libcurl's own writes are to be used.
    bool Take(CURL* curl);
    bool Active() const { return m_ssl != nullptr; }
    // Encrypts some of the bytes; `written` is how many were taken (none unless Done). After Again
    // the next call must give the same bytes (OpenSSL goes on with the record it began).
    Status Write(const char* data, std::size_t size, std::size_t& written);
    // Writes out what the buffer holds.
    Status Flush();
    // Gives the writes back to libcurl. Whatever is still buffered is thrown away: Flush first,
    // unless the connection is to be dropped. Nothing happens when nothing was taken.
    void Release() noexcept;
    // Bytes handed to the socket so far: a write that returned Again may still have moved some.
    std::uint64_t Moved() const { return m_socket.moved; }
    // Why the last Write or Flush failed, in one line.
    const std::string& Error() const { return m_error; }

    // What the socket end of the buffer needs (kept here, so that its BIO can point to it).
    struct Socket {
        int fd = -1;
        std::uint64_t moved = 0;
        int error = 0; // errno of a failed send
    };

private:
    Status Trouble(int sslError);

    ssl_st* m_ssl = nullptr;
    bio_st* m_curlBio = nullptr; // libcurl's write side, one reference held while taken
    bio_st* m_chain = nullptr;   // the buffer, over the socket
    bool m_renegotiationWasOff = false;
    Socket m_socket;
    std::string m_error;
};

} // namespace qelmail

#endif
