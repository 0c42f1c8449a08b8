/*
 * Serves a held message block by block through pread, which leaves the descriptor's own offset
 * alone, and writes buffers out in full. Each chunk points into the one reused block, so it holds
 * only until the next call; true with size 0 marks the end.
 */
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
        m_block.reset(new char[kBlock]);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, m_held.size - m_done));
    ssize_t n;
    do
        n = ::pread(m_held.fd, m_block.get(), want, static_cast<off_t>(m_held.offset + m_done));
    while (n < 0 && errno == EINTR);
    // Zero means the file ended before the held size was reached; errno says nothing then, so that
    // case has its own text.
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

bool write_fully(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qelmail
