// The data phase's writes under TLS, gathered into few system calls and sent beside the encryption.
// libcurl hands each TLS record (16 KiB at most) to the socket on its own, one send(2) per record;
// while a message goes out, this takes over the write side of libcurl's OpenSSL session instead:
// the session's records are gathered into one of two large buffers while a thread of ours sends
// the other to the socket (without SIGPIPE, in order), so that encrypting and sending overlap.
// Reads stay libcurl's throughout. When the data phase ends the buffers are written out and
// libcurl's own write side given back exactly as it was. Where it cannot be set up (another TLS
// library, a plain connection, no thread to be had), nothing changes and libcurl writes as ever.
#ifndef QELMAIL_TLS_WRITE_BUFFER_H
#define QELMAIL_TLS_WRITE_BUFFER_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_st;
struct bio_st;

namespace qelmail {

class TlsWriteBuffer {
public:
    enum class Status {
        Done,   // the bytes were taken (Write) or are all on the socket (Flush)
        Again,  // both buffers are full (the call waited a little for the sending thread): look for
                // replies and at the clock, then call again with the same bytes
        Failed, // the connection broke; Error() says how
    };

    TlsWriteBuffer();
    ~TlsWriteBuffer();
    TlsWriteBuffer(const TlsWriteBuffer&) = delete;
    TlsWriteBuffer& operator=(const TlsWriteBuffer&) = delete;

    // Takes over the writes of the TLS session of libcurl's connection, until Release. False, with
    // nothing changed, when that cannot be done; then libcurl's own writes are to be used.
    bool Take(CURL* curl);
    bool Active() const { return m_ssl != nullptr; }
    // Encrypts some of the bytes; `written` is how many were taken (none unless Done). After Again
    // the next call must give the same bytes (OpenSSL goes on with the record it began).
    Status Write(const char* data, std::size_t size, std::size_t& written);
    // Writes out what the buffers hold.
    Status Flush();
    // Gives the writes back to libcurl, the sending thread ended. Whatever is still buffered is
    // thrown away: Flush first, unless the connection is to be dropped. Nothing happens when
    // nothing was taken.
    void Release() noexcept;
    // Bytes handed to the socket so far, by the sending thread: they move while the session waits.
    std::uint64_t Moved() const;
    // Something came from the server (or the connection ended): the socket is readable. While the
    // buffers are taken the sending thread waits for the socket to be writable, the session only
    // for replies.
    bool Readable() const;
    // Why the last Write or Flush failed, in one line.
    const std::string& Error() const { return m_error; }

    struct Shared; // the buffers, and what the sending thread and the session share

private:
    Status Trouble(int sslError);

    ssl_st* m_ssl = nullptr;
    bio_st* m_curlBio = nullptr; // libcurl's write side, one reference held while taken
    bool m_renegotiationWasOff = false;
    std::unique_ptr<Shared> m_shared;
    std::string m_error;
};

} // namespace qelmail

#endif
