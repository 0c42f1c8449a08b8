// The one wire form of a message in the data phase (RFC 5321 sections 2.3.8, 4.5.2 and 4.5.3.1.6):
// every line ends in CR LF (a bare CR and a bare LF each become CR LF), a line that starts with a
// dot gets a second one, and no line is longer than 998 octets before its CR LF. Every message the
// session sends goes through it, whatever made its bytes (composed, given whole, held in a file);
// the same scanner measures a message before it goes, so that the size announced (RFC 1870's
// SIZE, which counts the line ends as sent and not the stuffed dots) and the bytes sent agree.
// Its rule for line ends is the one rule of the library: text made CR LF before it is signed or
// spooled (to_crlf, sendmail mode's spool) goes through it too, without the stuffing and the limit.
#ifndef QELMAIL_WIRE_FORM_H
#define QELMAIL_WIRE_FORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// The longest line of the data phase, its CR LF not counted.
constexpr std::size_t kMaxWireLine = 998;

// Takes the wire form a piece at a time: runs of the input as they are, and the bytes put in.
class WireSink {
public:
    virtual ~WireSink() = default;
    virtual bool Put(const char* data, std::size_t size) = 0;
};

class WireForm {
public:
    // Data: the data phase's form. Chunk: the same without the dot-stuffing, for BDAT (RFC 3030),
    // whose chunks are counted, not ended by a dot. LineEnds: only the line ends made CR LF, every
    // line taken. Binary: a BODY=BINARYMIME message in BDAT chunks (RFC 3030 section 3), which has
    // no lines: every byte as it is.
    enum class Mode { Data, Chunk, LineEnds, Binary };
    explicit WireForm(Mode mode = Mode::Data)
        : m_stuff(mode == Mode::Data), m_limit(mode == Mode::Data || mode == Mode::Chunk), m_binary(mode == Mode::Binary)
    {
    }

    // Takes the next bytes of the message; with `sink` null they are only counted. False when a
    // line is too long (LongLine says which) or the sink failed; nothing more should be given then.
    bool Feed(const char* data, std::size_t size, WireSink* sink);
    // Takes `octets` of lines the library made itself and vouches for (Base64 lines: `lines` of
    // them, each ending in CR LF, none longer than `firstLine` octets, no other CR or LF, none
    // starting with a dot), counted without being looked at.
    bool FeedOwnLines(std::uint64_t octets, std::uint64_t lines, std::size_t firstLine)
    {
        return OwnLines(nullptr, nullptr, octets, lines, firstLine);
    }
    // The same lines sent: they go to `sink` as they are, without the scan (a held-back CR before
    // them goes as the line end it is).
    bool PutOwnLines(const char* data, std::size_t size, std::uint64_t lines, std::size_t firstLine, WireSink* sink)
    {
        return OwnLines(sink, data, size, lines, firstLine);
    }
    // The end of the message: a CR still held back (the last byte) is a line end.
    bool Finish(WireSink* sink);

    // Octets of the wire form so far, the stuffed dots not counted.
    std::uint64_t Octets() const { return m_octets; }
    // The number (from 1) of the first line longer than kMaxWireLine; 0 while there is none.
    std::uint64_t LongLine() const { return m_longLine; }
    // The bytes so far end with a line end, or there are none.
    bool AtLineStart() const { return m_lineLength == 0 && !m_pendingCr; }

private:
    bool Put(WireSink* sink, const char* data, std::size_t size);
    bool LineEnd(WireSink* sink);
    bool Grow(std::size_t length);
    bool OwnLines(WireSink* sink, const char* data, std::uint64_t octets, std::uint64_t lines, std::size_t firstLine);

    std::uint64_t m_octets = 0;
    std::uint64_t m_line = 1;       // the number of the line being read
    std::uint64_t m_lineLength = 0; // its octets so far
    std::uint64_t m_longLine = 0;
    bool m_pendingCr = false;       // the last byte given was a CR, not yet sent: CR LF or a bare CR
    bool m_stuff = true;            // Data: dots stuffed
    bool m_limit = true;            // Data and Chunk: lines limited
    bool m_binary = false;          // Binary: no line rule at all
};

// `text` with every bare CR and bare LF made CR LF, appended to `out` (the wire form's rule).
class LineEnds : private WireSink {
public:
    explicit LineEnds(std::string& out) : m_out(out), m_form(WireForm::Mode::LineEnds) {}
    void Feed(const char* data, std::size_t size) { m_form.Feed(data, size, this); }
    void Finish() { m_form.Finish(this); }
    // The text so far ends with a line end, or there is none.
    bool AtLineStart() const { return m_form.AtLineStart(); }

private:
    bool Put(const char* data, std::size_t size) override
    {
        m_out.append(data, size);
        return true;
    }
    std::string& m_out;
    WireForm m_form;
};

// What measuring a message found: its size as sent, and its first line too long (0: none).
struct WireSize {
    std::uint64_t octets = 0;
    std::uint64_t longLine = 0;
    bool openLine = false; // the last line has no line end: the end of data gives it one
    bool known = true;     // false for a one-pass source: nothing was measured
    // Measured as it stands, for BODY=BINARYMIME (octets: the source's bytes, no line rule).
    bool binary = false;
};

// The measure of a message of `octets` sent as it stands (BODY=BINARYMIME).
inline WireSize binary_size(std::uint64_t octets)
{
    WireSize size;
    size.octets = octets;
    size.binary = true;
    return size;
}

} // namespace qelmail

#endif
