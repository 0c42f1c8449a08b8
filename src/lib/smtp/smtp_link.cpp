// The bytes of an SMTP connection (see smtp_link.h): bounded writes and reads on libcurl's socket.
#include "smtp/smtp_link.h"

#include "text/mail_text.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

// Room kept for received bytes, so that reading the answer to the end of data allocates nothing;
// bytes read ahead (replies to a pipelined group, collected while it is written) stop there.
constexpr std::size_t kReplyBuffer = 64 * 1024;

void lost(LinkFailure& f, int curlCode, const std::string& detail)
{
    f.cause = FailureCause::ConnectionLost;
    f.curlCode = curlCode;
    f.detail = detail;
}

} // namespace

EndOfDataSeam g_endOfDataSeam = nullptr;

long reply_code(std::string_view line)
{
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void SmtpLink::Attach(CURL* curl)
{
    m_curl = curl;
    m_in.clear();
    m_in.reserve(kReplyBuffer);
    m_answerableFrom = static_cast<std::size_t>(-1);
    m_lastMove = Clock::now();
}

void SmtpLink::Detach() noexcept
{
    m_tlsWrites.Release();
    m_curl = nullptr;
    m_in.clear();
    m_answerableFrom = static_cast<std::size_t>(-1);
}

void SmtpLink::TraceReply(std::string_view line) const noexcept
{
    if (!m_trace)
        return;
    try {
        m_trace("< " + escape_server_text(std::string(line)));
    } catch (...) { // a line that cannot be made (memory running out) is left out
    }
}

int SmtpLink::Socket() const
{
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (!m_curl || curl_easy_getinfo(m_curl, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK)
        return -1;
    return sock == CURL_SOCKET_BAD ? -1 : static_cast<int>(sock);
}

bool SmtpLink::NothingUnasked(const std::string& detail, LinkFailure& f)
{
    if (m_in.empty() && !Receive(false, Clock::now(), f))
        return false;
    if (m_in.empty())
        return true;
    const std::size_t end = m_in.find('\n');
    std::string line = m_in.substr(0, std::min(end, std::min<std::size_t>(m_in.size(), kMaxReplyLine)));
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    TraceReply(line);
    f.cause = FailureCause::ProtocolError;
    f.curlCode = CURLE_WEIRD_SERVER_REPLY;
    f.detail = detail;
    f.breaks = true;
    f.line = std::move(line);
    return false;
}

bool SmtpLink::Receive(bool wait, Clock::time_point deadline, LinkFailure& f)
{
    for (;;) {
        char buffer[16384];
        std::size_t n = 0;
        const CURLcode res = curl_easy_recv(m_curl, buffer, sizeof buffer, &n);
        if (res == CURLE_OK && n > 0) {
            m_in.append(buffer, n);
            return true;
        }
        if (res != CURLE_AGAIN) {
            lost(f, CURLE_RECV_ERROR, res == CURLE_OK ? "the server closed the connection" : curl_easy_strerror(res));
            return false;
        }
        if (!wait)
            return true;
        if (Wait(POLLIN, deadline, f) < 0)
            return false;
    }
}

// Waits for the socket until `deadline`; then the server is given up on.
int SmtpLink::Wait(short events, Clock::time_point deadline, LinkFailure& f)
{
    const int sock = Socket();
    if (sock < 0) {
        lost(f, CURLE_RECV_ERROR, "the connection is gone");
        return -1;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            f.cause = FailureCause::Timeout;
            f.curlCode = CURLE_OPERATION_TIMEDOUT;
            return -1;
        }
        pollfd p{sock, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0)
            return p.revents & (POLLERR | POLLHUP) ? (events | p.revents) : p.revents;
        if (ready < 0 && errno != EINTR) {
            lost(f, CURLE_RECV_ERROR, std::strerror(errno));
            return -1;
        }
    }
}

// Writes everything, waiting for the socket as needed: for as long as bytes keep moving, each
// stall at most the timeout (a slow reader is no dead one).
bool SmtpLink::WriteAll(const char* data, std::size_t size, WriteMode mode, LinkFailure& f)
{
    m_lastMove = Clock::now();
    const bool seam = g_endOfDataSeam && m_answerableFrom < size && !m_tlsWrites.Active();
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        const std::size_t want = seam && done < m_answerableFrom ? m_answerableFrom - done : size - done;
        TlsWriteBuffer::Status step = WriteSome(data + done, want, n, f);
        if (step == TlsWriteBuffer::Status::Failed)
            return false;
        done += n;
        const bool answerable = done >= m_answerableFrom;
        if (seam && answerable && done - n < m_answerableFrom) {
            g_endOfDataSeam(Socket());
            step = TlsWriteBuffer::Status::Again;
        }
        if (step == TlsWriteBuffer::Status::Again && !AwaitWritable(mode, answerable, f))
            return false;
    }
    return true;
}

// One step of a write: into the TLS buffer while it has the connection's writes, else through
// libcurl. Bytes that moved count as progress.
TlsWriteBuffer::Status SmtpLink::WriteSome(const char* data, std::size_t size, std::size_t& n, LinkFailure& f)
{
    using Status = TlsWriteBuffer::Status;
    n = 0;
    if (m_tlsWrites.Active()) {
        const Status status = m_tlsWrites.Write(data, size, n);
        if (status == Status::Failed) {
            lost(f, CURLE_SEND_ERROR, m_tlsWrites.Error());
            return status;
        }
        if (status == Status::Done)
            m_lastMove = Clock::now();
        NoteTlsProgress();
        return status;
    }
    const CURLcode res = curl_easy_send(m_curl, data, size, &n);
    if (res == CURLE_AGAIN)
        return Status::Again;
    if (res != CURLE_OK) {
        lost(f, CURLE_SEND_ERROR, curl_easy_strerror(res));
        return Status::Failed;
    }
    m_lastMove = Clock::now();
    return Status::Done;
}

// Waits until the socket takes more, at most the timeout after bytes last moved. A group's replies
// are read meanwhile (up to the buffer's room); in the data phase bytes from the server are a
// reply out of turn, until the end of data is out: then they are its answer, left for the reply
// reader.
bool SmtpLink::AwaitWritable(WriteMode mode, bool answerable, LinkFailure& f)
{
    const bool inData = mode == WriteMode::Data && !answerable;
    const bool collect = (mode == WriteMode::Group && m_in.size() < kReplyBuffer) || inData;
    int events = 0;
    if (m_tlsWrites.Active()) {
        // The TLS buffers' thread waits for the socket, and the buffers' writes for that thread (a
        // short while at a time): here the clock, with the bytes it moved, and the replies.
        NoteTlsProgress();
        if (Clock::now() >= m_lastMove + std::chrono::seconds(m_wait)) {
            f.cause = FailureCause::Timeout;
            f.curlCode = CURLE_OPERATION_TIMEDOUT;
            return false;
        }
        events = m_tlsWrites.Readable() ? POLLIN : 0;
    } else {
        events = Wait(static_cast<short>(POLLOUT | (collect ? POLLIN : 0)), m_lastMove + std::chrono::seconds(m_wait), f);
        if (events < 0)
            return false;
    }
    if ((events & POLLIN) && collect) {
        if (!Receive(false, m_lastMove, f))
            return false;
        if (inData && !NothingUnasked("it answered before the end of the message was sent", f))
            return false;
        m_lastMove = Clock::now();
    }
    return true;
}

// Bytes the TLS buffers' thread sent since last looked at count as progress of the upload.
void SmtpLink::NoteTlsProgress()
{
    const std::uint64_t moved = m_tlsWrites.Moved();
    if (moved != m_tlsMoved) {
        m_tlsMoved = moved;
        m_lastMove = Clock::now();
    }
}

bool SmtpLink::BufferTlsWrites()
{
    if (!m_tlsWrites.Take(m_curl))
        return false;
    m_tlsMoved = 0;
    return true;
}

// Each stall bounded as in WriteAll; the end of data is in the buffers, so the server may be
// answering it.
bool SmtpLink::FlushTlsWrites(LinkFailure& f)
{
    using Status = TlsWriteBuffer::Status;
    m_lastMove = Clock::now();
    while (m_tlsWrites.Active()) {
        const Status status = m_tlsWrites.Flush();
        NoteTlsProgress();
        if (status == Status::Done) {
            m_tlsWrites.Release();
        } else if (status == Status::Failed) {
            lost(f, CURLE_SEND_ERROR, m_tlsWrites.Error());
            return false;
        } else if (!AwaitWritable(WriteMode::Data, true, f)) {
            return false;
        }
    }
    return true;
}

} // namespace qelmail
