// Sendmail mode's first attempt, streamed as the input is read (see stdin_stream.h).
#include "sendmail/stdin_stream.h"

#include "message/held_message.h"
#include "smtp/wire_form.h"

#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace qelmail {

namespace {

constexpr std::size_t kBlock = std::size_t(1) << 20;

} // namespace

// XXH3 (128 bits) of the body's raw octets as one pass hands them on, and how many.
struct StreamedMessage::Digest {
    XXH3_state_t* state = XXH3_createState();
    std::uint64_t bytes = 0;
    Digest() { Reset(); }
    ~Digest() { XXH3_freeState(state); }
    void Reset()
    {
        bytes = 0;
        if (state)
            XXH3_128bits_reset(state);
    }
    void Update(const char* data, std::size_t size)
    {
        bytes += size;
        if (state)
            XXH3_128bits_update(state, data, size);
    }
    bool Same(const Digest& other) const
    {
        return state && other.state && bytes == other.bytes &&
               XXH128_isEqual(XXH3_128bits_digest(state), XXH3_128bits_digest(other.state));
    }
};

StreamedMessage::StreamedMessage(const std::string& head, BodyInput& body, Spool* keep)
    : m_head(head), m_body(body), m_spool(keep), m_tee(keep && body.follows && body.offset < 0)
{
    if (m_tee) {
        m_raw.reset(new char[kBlock]);
        m_crlf.reset(new LineEnds(m_converted));
    } else if (keep && body.follows) {
        m_digest.reset(new Digest);
    }
}

StreamedMessage::~StreamedMessage() = default;

bool StreamedMessage::Fail(const Problem& p, std::string& error)
{
    m_trouble = p.trouble;
    m_inputError = p.line;
    error = p.line;
    return false;
}

void StreamedMessage::WriteOut(const char* data, std::size_t size)
{
    if (!m_spoolError.empty() || size == 0)
        return;
    if (write_fully(m_spool->Fd(), data, size))
        m_written += size;
    else
        m_spoolError = std::string("cannot write the message to its spool file: ") + std::strerror(errno);
}

bool StreamedMessage::Next(char* block, std::size_t capacity, std::size_t& got, std::string& error)
{
    got = 0;
    if (m_headGiven < m_head.size()) {
        got = std::min(capacity, m_head.size() - m_headGiven);
        std::memcpy(block, m_head.data() + m_headGiven, got);
        m_headGiven += got;
        return true;
    }
    if (m_ended)
        return true;
    if (Problem p = read_body_block(m_body, block, capacity, got); !p.ok())
        return Fail(p, error);
    m_ended = got == 0;
    if (m_digest)
        m_digest->Update(block, got);
    return true;
}

bool StreamedMessage::Keep(std::size_t capacity, bool& last, std::string& error)
{
    m_converted.clear();
    last = m_finished;
    while (m_converted.empty() && !last) {
        std::size_t raw = 0;
        if (!Next(m_raw.get(), capacity, raw, error))
            return false;
        if (raw > 0) {
            m_crlf->Feed(m_raw.get(), raw);
            continue;
        }
        m_crlf->Finish();
        if (!m_crlf->AtLineStart())
            m_converted += "\r\n";
        last = m_finished = true;
    }
    WriteOut(m_converted.data(), m_converted.size());
    return true;
}

bool StreamedMessage::Read(char* block, std::size_t capacity, std::size_t& got, std::string& error)
{
    if (!m_tee)
        return Next(block, capacity, got, error);
    if (m_headGiven < m_head.size()) {
        if (!Next(block, capacity, got, error))
            return false;
        WriteOut(block, got);
        return true;
    }
    // CR LF line ends at most double a block: half a block of input fills one at most.
    bool last = false;
    if (!Keep(std::max<std::size_t>(capacity / 2, 1), last, error))
        return false;
    got = m_converted.size();
    std::memcpy(block, m_converted.data(), got);
    return true;
}

bool StreamedMessage::Restart()
{
    if (m_tee || (m_body.follows && !rewind_body(m_body)))
        return false;
    m_headGiven = 0;
    m_ended = false;
    if (m_digest)
        m_digest->Reset();
    return true;
}

bool StreamedMessage::Send(CQelSmtpMail& mail)
{
    const CQelSmtpMail::MessageReader reader = [this](char* block, std::size_t capacity, std::size_t& got,
                                                      std::string& error) {
        return Read(block, capacity, got, error);
    };
    // Input that can be read again is measured first, so that its size is declared (SIZE=).
    std::function<bool()> rewind;
    if (!m_tee && (!m_body.follows || m_body.offset >= 0))
        rewind = [this] { return Restart(); };
    return mail.SendMessageStream(reader, rewind);
}

// The body read again from the regular file: the bytes the attempt took must be the same (its
// digest), and when it took them all, there must be no more of them.
bool StreamedMessage::ReadAgain(std::string& error)
{
    WriteOut(m_head.data(), m_head.size());
    if (!m_body.follows)
        return true;
    const bool tookAll = m_ended;
    if (!rewind_body(m_body))
        return Fail({Trouble::NoInput, std::string("standard input cannot be read again: ") + std::strerror(errno)},
                    error);
    std::string out;
    LineEnds crlf(out);
    std::unique_ptr<char[]> raw(new char[kBlock]);
    Digest again;
    std::uint64_t total = 0;
    for (std::size_t got = 1; got > 0;) {
        if (Problem p = read_body_block(m_body, raw.get(), kBlock, got); !p.ok())
            return Fail(p, error);
        total += got;
        again.Update(raw.get(), static_cast<std::size_t>(std::min<std::uint64_t>(got, m_digest->bytes - again.bytes)));
        out.clear();
        if (got > 0) {
            crlf.Feed(raw.get(), got);
        } else {
            crlf.Finish();
            if (!crlf.AtLineStart())
                out += "\r\n";
        }
        WriteOut(out.data(), out.size());
    }
    if (!m_digest->Same(again) || (tookAll && total != m_digest->bytes)) {
        error = "standard input changed after the first attempt, so the mail is neither sent again nor queued";
        return false;
    }
    return true;
}

bool StreamedMessage::Settle(CQelSmtpMail&, bool needed, HeldMessage& held, std::string& error)
{
    error.clear();
    held = HeldMessage{-1, m_spool ? m_spool->Offset() : 0, m_written, false};
    if (!needed || !m_spool)
        return false;
    if (m_tee) {
        // What the attempt did not read follows what it took.
        for (bool last = m_finished; !last && m_spoolError.empty();)
            if (!Keep(kBlock, last, error))
                return false;
    } else if (!ReadAgain(error)) {
        return false;
    }
    if (!m_spoolError.empty()) {
        error = m_spoolError;
        return false;
    }
    held = HeldMessage{m_spool->Fd(), m_spool->Offset(), m_written, false};
    return true;
}

} // namespace qelmail
