// Closes descriptors on a thread of its own. Closing the last descriptor of an unlinked file frees
// its blocks there and then; on a file system mounted with `discard` that waits for the device to
// discard them (some milliseconds each), which a flush of many small entries would otherwise pay
// once per delivered mail between deliveries.
#ifndef QELMAIL_BACKGROUND_CLOSE_H
#define QELMAIL_BACKGROUND_CLOSE_H

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qelmail {

class BackgroundCloser {
public:
    BackgroundCloser() = default;
    // Closes whatever is still waiting, and ends the thread.
    ~BackgroundCloser();
    BackgroundCloser(const BackgroundCloser&) = delete;
    BackgroundCloser& operator=(const BackgroundCloser&) = delete;

    // Takes `fd` over and closes it soon. At most kMaxWaiting wait: beyond that (or when no thread
    // can be started) the caller closes it itself.
    void Close(int fd);

private:
    static constexpr std::size_t kMaxWaiting = 64;
    void Run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<int> m_waiting;
    bool m_stop = false;
    bool m_failed = false;
    std::thread m_thread;
};

} // namespace qelmail

#endif
