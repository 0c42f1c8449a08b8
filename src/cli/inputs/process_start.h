// What the process makes sure of before it reads an option: standard input, output and error are
// open, and a reader that went away is an error from write(2), not a signal that kills the program.
#ifndef QELMAIL_PROCESS_START_H
#define QELMAIL_PROCESS_START_H

namespace qelmail {

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed (a daemon's children often
// have them closed), so that no file, socket or queue entry opened later takes one of their numbers
// and receives what is written to standard error. Catches SIGPIPE with a handler that does nothing:
// a write to a pipe whose reader is gone fails with EPIPE instead, and since a caught signal is reset
// to its default by execve(2), the commands the program runs get the usual SIGPIPE. False when a
// closed descriptor cannot be filled.
bool prepare_process();

// Whether descriptor 1 was closed when prepare_process ran (it is /dev/null now): what is printed
// there reaches nobody, which a command asked to print something must say.
bool standard_output_was_closed();

} // namespace qelmail

#endif
