// The wire form of the data phase (see wire_form.h): one pass that finds every CR and LF, puts a
// CR LF where a bare one stood and a dot before a dot that starts a line, and measures each line.
// The bytes between are passed on as runs of the input, so a message that is already in wire form
// is not copied.
#include "smtp/wire_form.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qelmail {

namespace {

// The first CR or LF from `p`, or `end`. Sixteen bytes a step where SSE2 is there (every x86-64).
const char* next_line_byte(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (found)
            return p + __builtin_ctz(static_cast<unsigned>(found));
    }
#endif
    while (p < end && *p != '\r' && *p != '\n')
        ++p;
    return p;
}

const char kLineEnd[] = "\r\n";

} // namespace

bool WireForm::Put(WireSink* sink, const char* data, std::size_t size)
{
    if (size == 0)
        return true;
    m_octets += size;
    return !sink || sink->Put(data, size);
}

// A CR LF in place of a bare CR or LF (or of a CR held back), and the next line begins.
bool WireForm::LineEnd(WireSink* sink)
{
    m_lineLength = 0;
    ++m_line;
    return Put(sink, kLineEnd, 2);
}

bool WireForm::Grow(std::size_t length)
{
    m_lineLength += length;
    if (m_lineLength <= kMaxWireLine || !m_limit)
        return true;
    if (m_longLine == 0)
        m_longLine = m_line;
    return false;
}

bool WireForm::Feed(const char* data, std::size_t size, WireSink* sink)
{
    if (m_binary)
        return Put(sink, data, size);
    const char* const end = data + size;
    const char* p = data;
    const char* run = data; // the input from here on is not yet put
    const auto putRun = [&](const char* upTo) {
        const char* from = run;
        run = upTo;
        return Put(sink, from, static_cast<std::size_t>(upTo - from));
    };
    if (m_pendingCr && p < end) {
        m_pendingCr = false;
        if (*p == '\n') // the CR LF was split between two pieces
            ++p;
        run = p;
        if (!LineEnd(sink))
            return false;
    }
    while (p < end) {
        if (m_stuff && m_lineLength == 0 && *p == '.' && (!putRun(p) || (sink && !sink->Put(".", 1))))
            return false; // the stuffed dot is not counted; the line's own dot starts the next run
        const char* at = next_line_byte(p, end);
        if (!Grow(static_cast<std::size_t>(at - p)))
            return false;
        if (at == end)
            break;
        if (*at == '\r' && at + 1 < end && at[1] == '\n') { // a line end as it should be: part of the run
            p = at + 2;
            m_lineLength = 0;
            ++m_line;
            continue;
        }
        if (!putRun(at))
            return false;
        if (*at == '\r' && at + 1 == end) { // what follows decides
            m_pendingCr = true;
            run = end;
            return true;
        }
        run = p = at + 1;
        if (!LineEnd(sink))
            return false;
    }
    return putRun(end);
}

bool WireForm::OwnLines(WireSink* sink, const char* data, std::uint64_t octets, std::uint64_t lines,
                        std::size_t firstLine)
{
    if (octets == 0)
        return true;
    if (m_pendingCr) { // the lines never start with an LF: the CR was a bare one
        m_pendingCr = false;
        if (!LineEnd(sink))
            return false;
    }
    if (!Grow(firstLine))
        return false;
    m_octets += octets;
    m_line += lines;
    m_lineLength = 0;
    return !sink || sink->Put(data, static_cast<std::size_t>(octets));
}

bool WireForm::Finish(WireSink* sink)
{
    if (!m_pendingCr)
        return true;
    m_pendingCr = false;
    return LineEnd(sink);
}

} // namespace qelmail
