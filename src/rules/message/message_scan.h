// What a finished message held in a file says of itself before it is sent: its header section and
// whether its body has 8-bit bytes (BODY=8BITMIME, RFC 6152), learnt a block at a time, so a
// message of any size is scanned in a few blocks of memory.
#ifndef QELMAIL_MESSAGE_SCAN_H
#define QELMAIL_MESSAGE_SCAN_H

#include "message/held_message.h"

#include <cstddef>
#include <string>

namespace qelmail {

// Follows a message's bytes in order: keeps its header section up to and with the blank line that
// ends it (at most `headLimit` octets of it), and says whether the body after that blank line has
// a byte above 127 (only when `eightBit` is asked for). A message without a blank line has no body.
class MessageScan {
public:
    explicit MessageScan(std::size_t headLimit, bool eightBit = true) : m_headLimit(headLimit), m_wantEightBit(eightBit) {}
    void Feed(const char* data, std::size_t size);
    // Nothing that follows can change the outcome: the body was found, and (when asked for) an
    // 8-bit byte in it.
    bool Done() const { return m_inBody && (!m_wantEightBit || m_eightBit); }
    bool EightBit() const { return m_eightBit; }
    std::string& Head() { return m_head; }

private:
    std::size_t m_headLimit;
    bool m_wantEightBit;
    std::string m_head;
    std::string m_carry; // the last (up to 3) header octets fed: a blank line may span two feeds
    bool m_inBody = false;
    bool m_eightBit = false;
};

// Feeds `scan` with the bytes of `part`, a block at a time, until the scan is done or the bytes
// end. False with errno set when a read fails; false with errno 0 when the file ends early.
bool scan_file(const HeldMessage& part, MessageScan& scan);

} // namespace qelmail

#endif
