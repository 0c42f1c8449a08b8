// Descriptors 0-2 and SIGPIPE, set up once at start-up (see process_start.h).
#include "inputs/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qelmail {

namespace {

void ignore_signal(int) {}

bool g_stdoutClosed = false;

} // namespace

bool prepare_process()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        g_stdoutClosed = g_stdoutClosed || fd == 1;
        // The lowest free number is taken: fd itself, the lower ones being open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

bool standard_output_was_closed() { return g_stdoutClosed; }

} // namespace qelmail
