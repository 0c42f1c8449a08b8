// A shell command run for its output within a time limit (a --password-cmd or --oauth2-token-cmd):
// /bin/sh -c in a process group of its own, standard input /dev/null, standard output read through
// a pipe, every signal at its default and none blocked; the whole group is stopped (SIGTERM, then
// SIGKILL) when it runs over.
#ifndef QELMAIL_BOUNDED_COMMAND_H
#define QELMAIL_BOUNDED_COMMAND_H

#include <cstddef>
#include <string>

namespace qelmail {

struct CommandEnd {
    bool started = false;  // false: `error` says why it could not be run
    bool timedOut = false; // it ran over the limit and its process group was stopped
    int exitStatus = -1;   // its exit status, or -1
    int signal = 0;        // the signal that ended it, or 0
    std::string error;
};

// Runs `command`, keeping at most `limit` bytes of what it prints in `output` (one buffer of that
// size, never moved, so the caller can wipe it); what follows is read and dropped up to a bound,
// then the pipe is closed. Waits at most `seconds` in all. While the program has the terminal in
// the foreground, the command's group gets it for the time it runs (a command may ask there).
CommandEnd run_bounded_command(const std::string& command, long seconds, std::size_t limit, std::string& output);

} // namespace qelmail

#endif
