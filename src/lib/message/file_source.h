// A message held in a file: the bytes from an offset, read a block at a time with pread, so
// every send streams the same bytes from the start and holds only one block in memory.
#ifndef QELMAIL_FILE_SOURCE_H
#define QELMAIL_FILE_SOURCE_H

#include "message/held_message.h"
#include "smtp/smtp_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qelmail {

class FileSource : public MessageSource {
public:
    explicit FileSource(const HeldMessage& held) : m_held(held) {}
    std::uint64_t Size() const override { return m_held.size; }
    // Fails when the file ends early or cannot be read.
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    bool EightBit() const override { return m_held.eightBit; }
    bool Rewind() override
    {
        m_done = 0;
        return true;
    }

private:
    HeldMessage m_held;
    std::uint64_t m_done = 0;
    std::unique_ptr<char[]> m_block;
};

} // namespace qelmail

#endif
