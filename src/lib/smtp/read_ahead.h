// A message source read one chunk ahead on a thread of its own: while the data phase writes one
// chunk to the connection, the next is read from its file and encoded, so that the two overlap (a
// large attachment's Base64 is as much work as its sending). For a source whose chunks stay valid
// until the call after next (MessageSource::KeepsTwoChunks) only; the connection stays the calling
// thread's. Where no thread can be had, Started() is false and the source is to be read directly.
#ifndef QELMAIL_READ_AHEAD_H
#define QELMAIL_READ_AHEAD_H

#include "smtp/message_source.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qelmail {

class ReadAheadSource : public MessageSource {
public:
    explicit ReadAheadSource(MessageSource& inner) noexcept;
    // Stops the thread (it finishes the chunk it is making) and waits for it.
    ~ReadAheadSource() override;
    ReadAheadSource(const ReadAheadSource&) = delete;
    ReadAheadSource& operator=(const ReadAheadSource&) = delete;

    bool Started() const { return m_thread.joinable(); }
    std::uint64_t Size() const override { return m_size; }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    bool EightBit() const override { return m_eightBit; }
    OwnLines LastChunkLines() const override { return m_taken.lines; }

private:
    struct Chunk {
        const char* data = nullptr;
        std::size_t size = 0;
        bool ok = true;
        std::string error;
        OwnLines lines;
    };
    void Run() noexcept;

    MessageSource& m_inner;
    const std::uint64_t m_size;
    const bool m_eightBit;
    std::mutex m_lock;
    std::condition_variable m_changed;
    Chunk m_ready;        // made by the thread, not yet taken (while m_haveReady)
    bool m_haveReady = false;
    bool m_wanted = true; // the last chunk made was taken: make the next
    bool m_stop = false;
    bool m_ended = false; // the thread made its last chunk (the end, or a failure)
    bool m_gaveLast = false; // ... and NextChunk gave it
    Chunk m_taken;        // the chunk NextChunk gave last
    std::thread m_thread;
};

} // namespace qelmail

#endif
