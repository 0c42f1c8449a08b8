// Message sources: the measuring pass over any of them, and a message held whole in memory.
#include "smtp/message_source.h"

#include "text/ascii.h"

#include <cstring>

namespace qelmail {

bool MessageSource::MeasureWire(WireForm& form, std::string& error)
{
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        if (!NextChunk(data, size, error))
            return false;
        if (size == 0 || !form.Feed(data, size, nullptr))
            break;
    }
    if (Rewind())
        return true;
    error = "the message cannot be read a second time";
    return false;
}

bool measure_wire(MessageSource& source, WireSize& size, std::string& error)
{
    WireForm form;
    size = WireSize();
    if (source.OnePass()) {
        size.known = false;
        return true;
    }
    if (!source.MeasureWire(form, error))
        return false;
    form.Finish(nullptr);
    size.octets = form.Octets();
    size.longLine = form.LongLine();
    size.openLine = !form.AtLineStart();
    return true;
}

bool StringSource::NextChunk(const char*& data, std::size_t& size, std::string&)
{
    data = m_message.data();
    size = m_given ? 0 : m_message.size();
    m_given = true;
    return true;
}

bool StringSource::Rewind()
{
    m_given = false;
    return true;
}

// Only the body counts: 8-bit bytes in the header section are UTF-8 addresses, which SMTPUTF8
// announces (RFC 6531).
bool StringSource::EightBit() const
{
    const std::size_t end = m_message.find("\r\n\r\n");
    return end != std::string::npos && has_eight_bit(m_message.data() + end, m_message.size() - end);
}

} // namespace qelmail
