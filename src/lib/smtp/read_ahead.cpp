// The read-ahead source (see read_ahead.h): one thread that makes the next chunk while the caller
// writes the one it has, a chunk at most ahead.
#include "smtp/read_ahead.h"

namespace qelmail {

ReadAheadSource::ReadAheadSource(MessageSource& inner) noexcept
    : m_inner(inner), m_size(inner.Size()), m_eightBit(inner.EightBit())
{
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) { // no thread: Started() says so, and the caller reads the source itself
    }
}

ReadAheadSource::~ReadAheadSource()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ReadAheadSource::Run() noexcept
{
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [this] { return m_wanted || m_stop; });
            if (m_stop)
                return;
            m_wanted = false;
        }
        Chunk c;
        try {
            c.ok = m_inner.NextChunk(c.data, c.size, c.error);
        } catch (...) { // an allocation the source's error wording needed
            c.ok = false;
        }
        c.lines = c.ok ? m_inner.LastChunkLines() : OwnLines();
        const bool last = !c.ok || c.size == 0;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            std::swap(m_ready.error, c.error); // no allocation under the lock
            m_ready.data = c.data, m_ready.size = c.size, m_ready.ok = c.ok, m_ready.lines = c.lines;
            m_haveReady = true;
            m_ended = last;
        }
        m_changed.notify_all();
        if (last)
            return;
    }
}

bool ReadAheadSource::NextChunk(const char*& data, std::size_t& size, std::string& error)
{
    if (m_gaveLast) { // asked again after the end or a failure: the same answer, without a wait
        data = nullptr;
        size = 0;
        return m_taken.ok;
    }
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [this] { return m_haveReady; });
        std::swap(m_taken.error, m_ready.error);
        m_taken.data = m_ready.data, m_taken.size = m_ready.size, m_taken.ok = m_ready.ok;
        m_taken.lines = m_ready.lines;
        m_haveReady = false;
        // The chunk before this one is written by now: its buffer may take the one after this.
        m_wanted = !m_ended;
        m_gaveLast = m_ended;
    }
    m_changed.notify_all();
    data = m_taken.data;
    size = m_taken.size;
    if (!m_taken.ok) {
        error.swap(m_taken.error);
        return false;
    }
    return true;
}

} // namespace qelmail
