// The message of a queue entry, left in the entry's file: what a flush learns of it before sending
// it (its header section, whether its body has 8-bit bytes) and the copy of it into a rewritten
// entry, both a block at a time, so a flush holds a few blocks whatever the size of the mail.
#ifndef QELMAIL_ENTRY_MESSAGE_H
#define QELMAIL_ENTRY_MESSAGE_H

#include "internal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// Follows a message's bytes in order: keeps its header section up to and with the blank line that
// ends it (at most `headLimit` octets of it), and says whether the body after that blank line has
// a byte above 127 (BODY=8BITMIME, RFC 6152). A message without a blank line has no body.
class MessageScan {
public:
    explicit MessageScan(std::size_t headLimit) : m_headLimit(headLimit) {}
    void Feed(const char* data, std::size_t size);
    // Nothing that follows can change the outcome: the body was found, and an 8-bit byte in it.
    bool Done() const { return m_eightBit; }
    bool EightBit() const { return m_eightBit; }
    std::string& Head() { return m_head; }

private:
    std::size_t m_headLimit;
    std::string m_head;
    std::string m_carry; // the last (up to 3) header octets fed: a blank line may span two feeds
    bool m_inBody = false;
    bool m_eightBit = false;
};

// Feeds `scan` with the bytes of `part`, a block at a time, until the scan is done or the bytes
// end. False with errno set when a read fails; false with errno 0 when the file ends early.
bool scan_file(const HeldMessage& part, MessageScan& scan);

// Appends `size` bytes of `from` at `offset` to `to` at its current position: in the kernel where
// it can (copy_file_range), else a block at a time. False with errno set; errno 0 when `from`
// ended early.
bool copy_file_bytes(int from, std::uint64_t offset, std::uint64_t size, int to);

} // namespace qelmail

#endif
