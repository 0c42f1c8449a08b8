// Descriptors closed on a thread of their own (see the header for why).
#include "queue/background_close.h"

#include <unistd.h>

#include <system_error>

namespace qelmail {

BackgroundCloser::~BackgroundCloser()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_waiting) // left only when the thread never started
        ::close(fd);
}

void BackgroundCloser::Close(int fd)
{
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_failed && m_waiting.size() < kMaxWaiting) {
            if (!m_thread.joinable()) {
                try {
                    m_waiting.reserve(kMaxWaiting);
                    m_thread = std::thread([this] { Run(); });
                } catch (...) { // no thread (or no memory): close here, as before
                    m_failed = true;
                }
            }
            if (!m_failed) {
                m_waiting.push_back(fd);
                m_wake.notify_one();
                return;
            }
        }
    }
    ::close(fd);
}

void BackgroundCloser::Run()
{
    std::vector<int> batch;
    batch.reserve(kMaxWaiting);
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_stop || !m_waiting.empty(); });
        if (m_waiting.empty())
            return; // stopped, nothing left
        batch.swap(m_waiting);
        hold.unlock();
        for (int fd : batch)
            ::close(fd);
        batch.clear();
        hold.lock();
    }
}

} // namespace qelmail
