// What the bench's servers share: the options every one takes, and a listening socket on an
// ephemeral port of 127.0.0.1, its port number written to a file (whole, by a rename) for the script
// that started the server to read.
#ifndef QELMAIL_BENCH_LOOPBACK_LISTENER_H
#define QELMAIL_BENCH_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The options of every bench server: where its port goes, how long it holds back, how long it lives.
struct ServerOptions {
    std::string portFile;
    int delayMs = 0;
    int maxSeconds = 900;
};

// The command line as NAME VALUE pairs: the common ones into `common`, the others to `own`, which
// says whether it took the name. False for a name nobody takes, an odd count or no --port-file.
template <typename Own>
bool read_server_options(int argc, char** argv, ServerOptions& common, Own own)
{
    if (argc % 2 == 0)
        return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--port-file")
            common.portFile = value;
        else if (name == "--delay-ms")
            common.delayMs = std::atoi(value.c_str());
        else if (name == "--max-seconds")
            common.maxSeconds = std::atoi(value.c_str());
        else if (!own(name, value))
            return false;
    }
    return !common.portFile.empty();
}

// The listening socket, or -1 (perror says why, under `name`).
inline int listen_on_loopback(const std::string& portFile, const char* name)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror(name);
        return -1;
    }
    const std::string tmp = portFile + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%d\n", ntohs(address.sin_port));
        std::fclose(f);
        std::rename(tmp.c_str(), portFile.c_str());
    }
    return listener;
}

#endif
