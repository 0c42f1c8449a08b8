// A message from a reader, a block at a time (see stream_source.h).
#include "message/stream_source.h"

#include "text/ascii.h"

#include <cstring>

namespace qelmail {

namespace {

// Where the body starts in the first block: just past its first empty line (LF or CR LF line
// ends). 0 when the block has none: all of it is scanned, which can only ask for 8BITMIME where
// 8-bit header text alone would not.
std::size_t body_start(const char* data, std::size_t size)
{
    for (std::size_t at = 0; at < size;) {
        const void* lf = std::memchr(data + at, '\n', size - at);
        if (!lf)
            return 0;
        const std::size_t eol = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        if (eol + 1 < size && data[eol + 1] == '\n')
            return eol + 2;
        if (eol + 2 < size && data[eol + 1] == '\r' && data[eol + 2] == '\n')
            return eol + 3;
        at = eol + 1;
    }
    return 0;
}

} // namespace

StreamSource::StreamSource(const Reader& reader, const std::function<bool()>& rewind, std::uint64_t limit)
    : m_reader(reader), m_rewind(rewind), m_limit(limit), m_block(new char[kBlock])
{
}

bool StreamSource::Read(std::size_t at, std::size_t& got, std::string& error)
{
    got = 0;
    if (m_ended)
        return true;
    bool ok = false;
    try {
        ok = m_reader(m_block.get() + at, kBlock - at, got, error);
    } catch (...) {
        error.clear();
    }
    if (!ok) {
        got = 0;
        if (error.empty())
            error = "the message could not be read";
        return false;
    }
    got = got > kBlock - at ? kBlock - at : got;
    m_ended = got == 0;
    m_given += got;
    if (m_given <= m_limit)
        return true;
    m_overLimit = true;
    error = "the message is larger than the size limit of " + std::to_string(m_limit) + " bytes, so it is not sent";
    return false;
}

bool StreamSource::Prime(std::string& error)
{
    std::size_t got = 0;
    for (m_first = 0; m_first < kBlock; m_first += got) {
        if (!Read(m_first, got, error))
            return false;
        if (got == 0)
            break;
    }
    m_whole = m_ended;
    if (m_whole) {
        m_size = m_first;
        const std::size_t body = body_start(m_block.get(), m_first);
        m_eightBit = has_eight_bit(m_block.get() + body, m_first - body);
    }
    return true;
}

bool StreamSource::NextChunk(const char*& data, std::size_t& size, std::string& error)
{
    data = m_block.get();
    size = 0;
    if (!m_firstGiven) {
        m_firstGiven = true;
        size = m_first;
        return true;
    }
    if (m_whole)
        return true;
    return Read(0, size, error);
}

bool StreamSource::EightBit() const { return m_whole || m_measured ? m_eightBit : true; }

bool StreamSource::Rewind()
{
    if (m_whole) { // the first block is the message
        m_firstGiven = false;
        return true;
    }
    bool ok = false;
    try {
        ok = m_rewind && m_rewind();
    } catch (...) {
        ok = false;
    }
    if (!ok)
        return false;
    m_ended = false;
    m_given = 0;
    m_first = 0;
    m_firstGiven = true; // read afresh from the reader
    return true;
}

// The first block is scanned from its body on, every later block whole; then back to the start.
bool StreamSource::MeasureWire(WireForm& form, std::string& error)
{
    if (m_whole)
        return MessageSource::MeasureWire(form, error);
    const std::size_t body = body_start(m_block.get(), m_first);
    bool eightBit = has_eight_bit(m_block.get() + body, m_first - body);
    const char* data = m_block.get();
    std::size_t size = m_first;
    m_firstGiven = true;
    while (size > 0) {
        if (!form.Feed(data, size, nullptr))
            break; // a line too long: the rest need not be read
        if (!Read(0, size, error))
            return false;
        eightBit = eightBit || has_eight_bit(data, size);
    }
    m_size = m_given;
    if (!Rewind()) {
        error = "the message cannot be read a second time";
        return false;
    }
    m_measured = true;
    m_eightBit = eightBit;
    return true;
}

} // namespace qelmail
