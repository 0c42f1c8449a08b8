// A message held in a file: the bytes from an offset, read a block at a time with pread, so
// every send streams the same bytes from the start and holds only one block in memory.
#ifndef QELMAIL_FILE_SOURCE_H
#define QELMAIL_FILE_SOURCE_H

#include "smtp/smtp_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qelmail {

// Where a held message lies: `size` bytes of `fd` from `offset`; `eightBit` says whether its body
// has bytes above 127 (known to whoever wrote it, so the file need not be read for it).
struct HeldMessage {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool eightBit = false;
};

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
    static constexpr std::size_t kBlock = std::size_t(1) << 20;
    HeldMessage m_held;
    std::uint64_t m_done = 0;
    std::unique_ptr<char[]> m_block;
};

// Writes all of `size` bytes to `fd`, through EINTR and short writes; false with errno set.
bool write_fully(int fd, const char* data, std::size_t size);

} // namespace qelmail

#endif
