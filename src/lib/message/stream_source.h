// A finished message that a reader hands over a block at a time (standard input, a pipe, the data
// of an SMTP client), read from front to back and never held whole. The first block (1 MiB) is
// read before anything is sent: a message that ends within it is sent as a message in memory is
// (measured, its size declared); a longer one is read twice when the reader can start again (a
// regular file: measured first, then sent), and otherwise goes as it comes, once (OnePass: no
// SIZE=, DATA, its lines and size checked as they go).
#ifndef QELMAIL_STREAM_SOURCE_H
#define QELMAIL_STREAM_SOURCE_H

#include "qelmail/QelSmtpMail.h"
#include "smtp/message_source.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qelmail {

class StreamSource : public MessageSource {
public:
    using Reader = CQelSmtpMail::MessageReader;
    // `rewind`, when given, makes the reader start again at the first byte; `limit`: the most
    // octets the message may have.
    StreamSource(const Reader& reader, const std::function<bool()>& rewind, std::uint64_t limit);

    // Reads the first block. False with `error` when the reader failed or the message is over the
    // limit (OverLimit).
    bool Prime(std::string& error);
    bool OverLimit() const { return m_overLimit; }

    std::uint64_t Size() const override { return m_whole || m_measured ? m_size : m_given; }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    bool EightBit() const override;
    bool Rewind() override;
    bool OnePass() const override { return !m_whole && !m_rewind; }
    bool MeasureWire(WireForm& form, std::string& error) override;

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 20;
    // The next bytes from the reader into m_block from `at`; false on a failure or past the limit.
    bool Read(std::size_t at, std::size_t& got, std::string& error);

    const Reader& m_reader;
    const std::function<bool()>& m_rewind;
    const std::uint64_t m_limit;
    std::unique_ptr<char[]> m_block;
    std::size_t m_first = 0;   // octets of the first block (the whole message when m_whole)
    bool m_firstGiven = false; // NextChunk has handed the first block out
    bool m_whole = false;      // the message ended within the first block
    bool m_ended = false;      // the reader said its end in this pass
    bool m_measured = false;   // read through once: m_size is exact
    bool m_eightBit = false;   // known from the first block or the measuring pass
    bool m_overLimit = false;
    std::uint64_t m_size = 0;  // octets of the whole message, when known
    std::uint64_t m_given = 0; // octets read from the reader in this pass
};

} // namespace qelmail

#endif
