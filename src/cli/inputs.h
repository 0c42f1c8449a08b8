// What the command line reads besides its options: body files, standard input and secrets.
#ifndef QELMAIL_INPUTS_H
#define QELMAIL_INPUTS_H

#include "settings.h"

#include <string>

namespace qelmail {

// The whole file, bytes unchanged.
bool read_whole_file(const std::string& path, std::string& content, std::string& error);

// Standard input to its end, bytes unchanged. A closed descriptor 0 reads as nothing.
bool read_standard_input(std::string& content, std::string& error);
bool standard_input_is_terminal();
// A body or text file; "-" is standard input.
bool read_body_source(const std::string& path, std::string& content, std::string& error);

// The first line of a password or token file (line end removed). The file must not be readable by
// anyone but its owner, and the line must not be empty.
bool read_secret_file(const std::string& path, const char* what, std::string& secret, std::string& error,
                      int& status);

// The first line that `command` (run by /bin/sh -c) prints; fails when the command fails or prints
// nothing.
bool run_secret_command(const std::string& command, std::string& secret, std::string& error, int& status);

// Asks on the controlling terminal with echo off; false when there is no terminal. A SIGINT,
// SIGTERM or SIGHUP while it waits restores the terminal first and then ends the process by that
// signal as usual.
bool ask_secret(const std::string& prompt, std::string& secret);

// The login's password or token from its one source (the prompt when none is named).
bool resolve_secret(const Settings& s, std::string& secret, std::string& error, int& status);

} // namespace qelmail

#endif
