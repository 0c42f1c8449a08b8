// A held message read a block at a time with pread, for every attempt that sends it.
#include "message/file_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelmail {

bool FileSource::NextChunk(const char*& data, std::size_t& size, std::string& error)
{
    size = 0;
    if (m_done == m_held.size)
        return true;
    if (!m_block)
        m_block.reset(new char[kHeldBlock]);
    errno = 0;
    const long n = read_held_at(m_held, m_done, m_block.get(), kHeldBlock);
    if (n <= 0) {
        error = n < 0 ? std::string("the held message cannot be read: ") + std::strerror(errno)
                      : "the held message is shorter than it was";
        return false;
    }
    m_done += static_cast<std::uint64_t>(n);
    data = m_block.get();
    size = static_cast<std::size_t>(n);
    return true;
}

} // namespace qelmail
