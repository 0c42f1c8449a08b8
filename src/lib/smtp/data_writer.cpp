// The data phase of one transaction (see data_writer.h).
#include "smtp/data_writer.h"
#include "smtp/read_ahead.h"

namespace qelmail {

namespace {

// A piece of the data stream at least this long is written as it is; shorter ones (text around a
// stuffed dot) are gathered first.
constexpr std::size_t kDirectWrite = 64 * 1024;
// Under TLS, a message from this size on has its records gathered into large writes
// (tls_write_buffer.h); a smaller one is a few records, written as they are made.
constexpr std::uint64_t kBufferedTlsFrom = 256 * 1024;
// A message from this size on is read (and its attachments encoded) a chunk ahead, on a thread of
// its own, while the chunk before is written.
constexpr std::uint64_t kReadAheadFrom = 4 * 1024 * 1024;

} // namespace

void DataWriter::BeginChunk(std::string head, bool pipelined)
{
    m_chunk = true;
    m_wire = WireForm(m_binary ? WireForm::Mode::Binary : WireForm::Mode::Chunk);
    m_out = std::move(head);
    if (pipelined)
        m_mode = SmtpLink::WriteMode::Group;
}

bool DataWriter::Put(const char* data, std::size_t size)
{
    if (size >= kDirectWrite)
        return Flush() && m_link.WriteAll(data, size, m_mode, *m_failure);
    m_out.append(data, size);
    return m_out.size() < kDirectWrite || Flush();
}

bool DataWriter::Flush()
{
    if (m_out.empty())
        return true;
    const bool ok = m_link.WriteAll(m_out.data(), m_out.size(), m_mode, *m_failure);
    m_out.clear();
    return ok;
}

bool DataWriter::SourceFailed(LinkFailure& f, const std::string& detail)
{
    f.cause = FailureCause::SourceFailed;
    f.curlCode = CURLE_ABORTED_BY_CALLBACK;
    f.detail = detail;
    f.command = m_chunk ? "BDAT" : "DATA";
    return false;
}

// A message not measured before turned out unfit as it went: a line too long, or more than the
// server takes. The transfer ends before the end of data, so the server keeps nothing.
bool DataWriter::Unfit(LinkFailure& f)
{
    f.curlCode = CURLE_ABORTED_BY_CALLBACK;
    f.command = "DATA";
    if (m_wire.LongLine() != 0) {
        f.cause = FailureCause::LineTooLong;
        f.detail = "line " + std::to_string(m_wire.LongLine()) + " of the message is longer than " +
                   std::to_string(kMaxWireLine) + " octets, which SMTP does not carry, so the transfer was dropped "
                   "and nothing was delivered";
    } else {
        f.cause = FailureCause::TooLarge;
        f.detail = "the message is larger than the server's limit of " + std::to_string(m_serverLimit) +
                   " bytes (SIZE), so the transfer was dropped at that size and nothing was delivered";
    }
    return false;
}

bool DataWriter::Stream(MessageSource& source, LinkFailure& f)
{
    if (m_total >= kReadAheadFrom && source.KeepsTwoChunks()) {
        ReadAheadSource ahead(source);
        if (ahead.Started())
            return StreamChunks(ahead, f);
    }
    return StreamChunks(source, f);
}

bool DataWriter::StreamChunks(MessageSource& source, LinkFailure& f)
{
    m_failure = &f;
    const std::uint64_t announced = m_known ? source.Size() : UINT64_MAX;
    std::uint64_t given = 0;
    // The proxies a connection may pass (SOCKS, HTTP CONNECT) are plain tunnels: the session's
    // records go to the socket as they are.
    if (m_bufferTls && (m_total >= kBufferedTlsFrom || !m_known))
        m_link.BufferTlsWrites();
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        std::string error;
        if (!source.NextChunk(data, size, error) || given + size > announced)
            return SourceFailed(f, error.empty() ? "the message grew while it was sent" : error);
        if (size == 0)
            break;
        given += size;
        const MessageSource::OwnLines own = source.LastChunkLines();
        if (own.lines ? !m_wire.PutOwnLines(data, size, own.lines, own.firstLine, this)
                      : !m_wire.Feed(data, size, this)) { // a line too long now was not there when measured
            if (f.cause != FailureCause::None)
                return false;
            return m_known ? SourceFailed(f, "the message changed while it was sent") : Unfit(f);
        }
        if (!m_known && m_serverLimit != 0 && m_wire.Octets() > m_serverLimit)
            return Unfit(f);
        if (m_progress)
            m_progress(m_wire.Octets(), m_total);
    }
    if (m_known && given != announced)
        return SourceFailed(f, "the message shrank while it was sent");
    if (!m_wire.Finish(this))
        return false;
    return !m_known || m_wire.Octets() == m_total || SourceFailed(f, "the message changed while it was sent");
}

bool DataWriter::End(bool quit, LinkFailure& f)
{
    m_failure = &f;
    // The end of data (the chunk's last bytes) goes out with the last gathered bytes, in one
    // write; QUIT with it when it may, saving the round trip of its own.
    if (!m_wire.AtLineStart())
        m_out += "\r\n";
    if (!m_chunk) // a chunk ends where its size says
        m_out += ".\r\n";
    m_link.SetAnswerableFrom(m_out.size());
    if (quit)
        m_out += "QUIT\r\n";
    const bool sent = Flush() && m_link.FlushTlsWrites(f);
    m_link.SetAnswerableFrom(static_cast<std::size_t>(-1));
    return sent;
}

} // namespace qelmail
