// What the command line reads besides its options: body files, standard input and secrets.
#ifndef QELMAIL_INPUTS_H
#define QELMAIL_INPUTS_H

#include "delivery/trouble.h"
#include "files/file_trust.h"
#include "settings/settings.h"

#include <cstdint>
#include <string>

namespace qelmail {

// The whole file, bytes unchanged, if it holds at most `limit` bytes (read up to the limit, so an
// endless stream such as /dev/zero ends too). `what` names the file in the problem's line ("body").
Problem read_whole_file(const std::string& path, const char* what, std::uint64_t limit, std::string& content);
// Standard input up to its end, bytes unchanged, if it holds at most `limit` bytes. A closed
// descriptor 0 reads as nothing.
Problem read_standard_input(std::uint64_t limit, std::string& content);
bool standard_input_is_terminal();
// What descriptor 0 is, for the rule that makes it the body: a pipe, a socket, a regular file (or
// any other device) is Data, even when it holds nothing; a terminal, /dev/null and a closed
// descriptor are NoData, where nobody gave input.
enum class StandardInput { Data, NoData };
StandardInput standard_input_kind();
// A body or text file; "-" is standard input.
Problem read_body_source(const std::string& path, const char* what, std::uint64_t limit, std::string& content);

// The first line of a password or token file (line end removed). The file must pass the trust
// check for secrets (file_trust.h), hold no NUL byte, and its first line must be neither empty nor
// longer than a secret may be.
Problem read_secret_file(const std::string& path, const char* what, std::string& secret,
                         FileRole role = FileRole::Secret);

// The first line that `command` (run by /bin/sh -c, see bounded_command.h) prints within `seconds`;
// fails when the command fails, prints nothing or runs over (75). `what` names the secret in
// the line ("password", "OAuth2 token"), `option` the option that gave the command.
Problem run_secret_command(const std::string& command, const char* what, const char* option, long seconds,
                           std::string& secret);

// Asks on the controlling terminal with echo off; false when there is no terminal. A SIGINT,
// SIGTERM or SIGHUP while it waits restores the terminal first and then ends the process by that
// signal as usual.
bool ask_secret(const std::string& prompt, std::string& secret);

// The login's password or token from its one source (the prompt when none is named).
Problem resolve_secret(const Settings& s, std::string& secret);

} // namespace qelmail

#endif
