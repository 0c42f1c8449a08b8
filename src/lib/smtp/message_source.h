// A message as the session takes it: bytes handed out in chunks, so that composition can stream
// into the data phase, with its size known before the first one; and its measure in wire form
// (wire_form.h), taken before anything is sent.
#ifndef QELMAIL_MESSAGE_SOURCE_H
#define QELMAIL_MESSAGE_SOURCE_H

#include "smtp/wire_form.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

class MessageSource {
public:
    virtual ~MessageSource() = default;
    // The exact number of bytes the chunks will add up to, known before the first one.
    virtual std::uint64_t Size() const = 0;
    // The next bytes, valid until the next call; an empty chunk once everything was given. False
    // when the source failed (a file that cannot be read any more, or changed its size); `error`
    // then says why in one line.
    virtual bool NextChunk(const char*& data, std::size_t& size, std::string& error) = 0;
    // What failed when NextChunk did, for the failure line (an attachment's path); "" when the
    // source has no parts to name.
    virtual std::string FailedPart() const { return ""; }
    // The body holds bytes above 127 (then BODY=8BITMIME is asked for where the server offers it,
    // RFC 6152); 8-bit header text means UTF-8 addresses, announced with SMTPUTF8 instead.
    virtual bool EightBit() const = 0;
    // A source with a binary form (a part that may go unencoded, RFC 3030's BINARYMIME) gives that
    // form from now on when `on`, its usual one when not; true when it gives the binary form. Asked
    // before the first chunk, once the server is known to take BODY=BINARYMIME. Most have none.
    virtual bool UseBinaryForm(bool) { return false; }
    // Back to the first byte, for the pass after the measuring one; false when it cannot go back.
    virtual bool Rewind() { return false; }
    // The bytes can be read only once, as they come, and their number is not known before the
    // end (a pipe): nothing measures them first, Size() counts what was given so far, and the
    // session sends them without SIZE= and through DATA (WireSize::known false).
    virtual bool OnePass() const { return false; }
    // Gives every byte of the message to `form` (counting only) and goes back to the first. This
    // one reads the message through and rewinds it; a source that knows some of its bytes without
    // reading them may say so instead (WireForm::FeedOwnLines). False when the bytes could not be
    // read (`error` says why); stops early at a line too long.
    virtual bool MeasureWire(WireForm& form, std::string& error);
    // What the source vouches for in the chunk NextChunk gave last: when `lines` is not 0, the
    // chunk is that many lines the library made itself, as WireForm::FeedOwnLines takes them, and
    // is sent without being scanned. The default vouches for nothing.
    struct OwnLines {
        std::uint64_t lines = 0;
        std::size_t firstLine = 0;
    };
    virtual OwnLines LastChunkLines() const { return {}; }
    // A chunk stays valid until the call after next (the source makes its chunks in two buffers in
    // turn), so that one may be written while the next is made (read_ahead.h).
    virtual bool KeepsTwoChunks() const { return false; }
};

// Measures `source` in wire form: its size as sent and its first line too long. False when it could
// not be read, or not be read again (`error` says why).
bool measure_wire(MessageSource& source, WireSize& size, std::string& error);

// A whole message in memory, given as one chunk.
class StringSource : public MessageSource {
public:
    explicit StringSource(const std::string& message) : m_message(message) {}
    std::uint64_t Size() const override { return m_message.size(); }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    bool EightBit() const override;
    bool Rewind() override;

private:
    const std::string& m_message;
    bool m_given = false;
};

} // namespace qelmail

#endif
