/*
 * Splits a held message into header section and body while reading it in blocks, and copies
 * message bytes from one descriptor to another. A scan keeps its state between feeds, so the bytes
 * may arrive cut anywhere, but they must come in order and without gaps. Both file loops clear
 * errno before each chunk, which lets a caller tell a failed read from a file that ended early.
 */
#include "queue/entry_message.h"

#include "internal.h"

#include <unistd.h>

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
        // With "\r\n\r" carried and "\nHi" fed, the match is at 0 and the body begins at 0 + 4 - 3
        // = 1. The carry is too short to hold a whole blank line, so this never goes below zero.
        body = across != std::string::npos ? across + 4 - m_carry.size()
               : within                    ? static_cast<std::size_t>(static_cast<const char*>(within) - data) + 4
                                           : size;
        if (m_head.size() < m_headLimit)
            m_head.append(data, std::min(body, m_headLimit - m_head.size()));
        if (!found) {
            // Appending before trimming keeps feeds shorter than three bytes working: "\r\n"
            // carried, then "\r" fed, leaves "\r\n\r".
            m_carry += std::string(data + size - std::min<std::size_t>(size, 3), std::min<std::size_t>(size, 3));
            m_carry.erase(0, m_carry.size() - std::min<std::size_t>(m_carry.size(), 3));
            return;
        }
        m_inBody = true;
        m_carry.clear();
    }
    m_eightBit = m_eightBit || has_eight_bit(data + body, size - body);
}

bool scan_file(const HeldMessage& part, MessageScan& scan)
{
    FileSource source(part);
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        std::string ignored; // errno says why: 0 when the file ended early
        errno = 0;
        if (!source.NextChunk(data, size, ignored))
            return false;
        if (size == 0)
            return true;
        scan.Feed(data, size);
        if (scan.Done())
            return true;
    }
}

bool copy_file_bytes(int from, std::uint64_t offset, std::uint64_t size, int to)
{
    loff_t at = static_cast<loff_t>(offset);
    std::uint64_t left = size;
    while (left > 0) {
        // The kernel advances both `at` and the position of `to`, so a short copy resumes where it
        // stopped.
        const ssize_t n = ::copy_file_range(from, &at, to, nullptr,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            errno = 0;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
            return false;
        break; // this kernel or file system copies no such files: read and write them below
    }
    // Starts at `at` with only `left` bytes, so nothing the kernel already copied is written
    // twice.
    FileSource rest(HeldMessage{from, static_cast<std::uint64_t>(at), left, false});
    for (;;) {
        const char* data = nullptr;
        std::size_t n = 0;
        std::string ignored; // errno says why: 0 when `from` ended early
        errno = 0;
        if (!rest.NextChunk(data, n, ignored))
            return false;
        if (n == 0)
            return true;
        if (!write_fully(to, data, n))
            return false;
    }
}

} // namespace qelmail
