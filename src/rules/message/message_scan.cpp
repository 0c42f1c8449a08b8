// A held message's header section and the 8-bit bytes of its body, learnt a block at a time.
#include "message/message_scan.h"

#include "text/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelmail {

void MessageScan::Feed(const char* data, std::size_t size)
{
    std::size_t body = 0; // where the body begins in these bytes
    if (!m_inBody) {
        static const char kBlank[] = "\r\n\r\n";
        // A blank line begun in the bytes fed before ends within the first three of these.
        const std::string joined = m_carry + std::string(data, std::min<std::size_t>(size, 3));
        const std::size_t across = joined.find(kBlank);
        const void* within = across == std::string::npos ? ::memmem(data, size, kBlank, 4) : nullptr;
        const bool found = across != std::string::npos || within != nullptr;
        body = across != std::string::npos ? across + 4 - m_carry.size()
               : within                    ? static_cast<std::size_t>(static_cast<const char*>(within) - data) + 4
                                           : size;
        if (m_head.size() < m_headLimit)
            m_head.append(data, std::min(body, m_headLimit - m_head.size()));
        if (!found) {
            m_carry += std::string(data + size - std::min<std::size_t>(size, 3), std::min<std::size_t>(size, 3));
            m_carry.erase(0, m_carry.size() - std::min<std::size_t>(m_carry.size(), 3));
            return;
        }
        m_inBody = true;
        m_carry.clear();
    }
    m_eightBit = m_eightBit || (m_wantEightBit && has_eight_bit(data + body, size - body));
}

bool scan_file(const HeldMessage& part, MessageScan& scan)
{
    return read_held(part, [&scan](const char* data, std::size_t size) {
        scan.Feed(data, size);
        return !scan.Done();
    });
}

} // namespace qelmail
