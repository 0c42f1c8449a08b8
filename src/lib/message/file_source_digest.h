// A message source that keeps a digest (XXH3, 128 bits) of the first bytes it gives, so that a
// message composed again later can be checked to be the very bytes an earlier pass gave: a mail
// that may have to wait is sent straight from its composition, and only when it is to be sent
// again or queued is it composed into its spool file, checked against the digest of what the
// first attempt took.
#ifndef QELMAIL_FILE_SOURCE_DIGEST_H
#define QELMAIL_FILE_SOURCE_DIGEST_H

#include "smtp/smtp_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qelmail {

struct MessageDigest {
    std::uint64_t bytes = 0; // how many bytes it covers
    std::uint64_t high = 0, low = 0;
    bool operator==(const MessageDigest& o) const { return bytes == o.bytes && high == o.high && low == o.low; }
    bool operator!=(const MessageDigest& o) const { return !(*this == o); }
};

class DigestSource : public MessageSource {
public:
    // Digests what `inner` gives, up to `limit` bytes. Throws std::bad_alloc when the digest's
    // state cannot be made.
    explicit DigestSource(MessageSource& inner, std::uint64_t limit = UINT64_MAX);
    ~DigestSource() override;
    DigestSource(const DigestSource&) = delete;
    DigestSource& operator=(const DigestSource&) = delete;

    std::uint64_t Size() const override { return m_inner.Size(); }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    std::string FailedPart() const override { return m_inner.FailedPart(); }
    bool EightBit() const override { return m_inner.EightBit(); }
    // Measured by the source it digests: a measure is no part of what the send takes.
    bool MeasureWire(WireForm& form, std::string& error) override { return m_inner.MeasureWire(form, error); }
    // The chunks are the source's own, digested as they pass: what it vouches for and how long its
    // chunks stay valid hold for them here too (a read ahead digests in the order given).
    OwnLines LastChunkLines() const override { return m_inner.LastChunkLines(); }
    bool KeepsTwoChunks() const override { return m_inner.KeepsTwoChunks(); }

    // The digest of what was given so far (at most `limit` bytes).
    MessageDigest Digest() const;

private:
    struct State;
    MessageSource& m_inner;
    const std::uint64_t m_limit;
    std::uint64_t m_bytes = 0;
    std::unique_ptr<State> m_state;
};

} // namespace qelmail

#endif
