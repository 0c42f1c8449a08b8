// What the bench's servers share: a listening socket on an ephemeral port of 127.0.0.1, its port
// number written to a file (whole, by a rename) for the script that started the server to read.
#ifndef QELMAIL_BENCH_LOOPBACK_LISTENER_H
#define QELMAIL_BENCH_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
