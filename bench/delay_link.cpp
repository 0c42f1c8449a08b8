// A slow link for the benchmarks: a TCP relay on 127.0.0.1 that delays every segment by a fixed
// one-way delay in each direction, in front of a server (the bench sink). Where the sink's own
// --delay-ms only holds back its answers, this delays the client's bytes too, and the TCP
// handshake: the relay opens its connection to the server three one-way delays after it accepts,
// so that the greeting reaches the client two round trips after its connect, as on a real link
// (SYN, SYN-ACK, ACK, then the greeting). Bytes keep their order; nothing is dropped.
//   delay_link --port-file FILE --to PORT [--delay-ms N] [--max-seconds N]
// Listens on an ephemeral port written to FILE; exits after --max-seconds (default 600).
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSegment = 64 * 1024;
constexpr std::size_t kMaxQueued = 64 * 1024 * 1024; // per direction: the reader waits beyond it

struct Options : ServerOptions {
    Options() { delayMs = 10, maxSeconds = 600; }
    int to = 0;
};

// One direction of the link: what was read, each piece with the time it may be written.
struct Direction {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<Clock::time_point, std::string>> pieces;
    std::size_t queued = 0;
    bool closed = false;
};

void no_delay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void read_side(int from, Direction& d, Clock::duration delay)
{
    char buffer[kSegment];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        std::unique_lock<std::mutex> hold(d.lock);
        if (n <= 0) {
            d.closed = true;
            d.changed.notify_all();
            return;
        }
        d.changed.wait(hold, [&] { return d.queued < kMaxQueued; });
        d.pieces.emplace_back(Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n)));
        d.queued += static_cast<std::size_t>(n);
        d.changed.notify_all();
    }
}

void write_side(int to, Direction& d)
{
    for (;;) {
        std::unique_lock<std::mutex> hold(d.lock);
        d.changed.wait(hold, [&] { return !d.pieces.empty() || d.closed; });
        if (d.pieces.empty()) {
            shutdown(to, SHUT_WR);
            return;
        }
        const Clock::time_point due = d.pieces.front().first;
        if (Clock::now() < due) {
            d.changed.wait_until(hold, due);
            continue;
        }
        std::string piece = std::move(d.pieces.front().second);
        d.pieces.pop_front();
        d.queued -= piece.size();
        d.changed.notify_all();
        hold.unlock();
        for (std::size_t done = 0; done < piece.size();) {
            const ssize_t n = write(to, piece.data() + done, piece.size() - done);
            if (n <= 0) {
                shutdown(to, SHUT_RDWR);
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
}

int connect_to(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    no_delay(fd);
    return fd;
}

void relay(int client, Options o)
{
    const auto delay = std::chrono::milliseconds(o.delayMs);
    no_delay(client);
    std::this_thread::sleep_for(3 * delay); // the rest of the handshake
    const int server = connect_to(o.to);
    if (server < 0) {
        close(client);
        return;
    }
    Direction up, down;
    std::thread t1(read_side, client, std::ref(up), delay), t2(write_side, server, std::ref(up));
    std::thread t3(read_side, server, std::ref(down), delay), t4(write_side, client, std::ref(down));
    t1.join(), t2.join(), t3.join(), t4.join();
    close(server);
    close(client);
}

bool parse(int argc, char** argv, Options& o)
{
    const bool read = read_server_options(argc, argv, o, [&o](const std::string& name, const std::string& value) {
        if (name != "--to")
            return false;
        o.to = std::atoi(value.c_str());
        return true;
    });
    return read && o.to > 0 && o.delayMs >= 0 && o.maxSeconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: delay_link --port-file FILE --to PORT [--delay-ms N] [--max-seconds N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(o.maxSeconds));
    const int listener = listen_on_loopback(o.portFile, "delay_link: listen");
    if (listener < 0)
        return 1;
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0)
            std::thread(relay, client, o).detach();
    }
}
