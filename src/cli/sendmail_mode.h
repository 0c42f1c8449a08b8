// Sendmail mode, as mail programs call their sendmail: entered when the program runs under the name
// "sendmail" or with "--sendmail" as its first argument.
#ifndef QELMAIL_SENDMAIL_MODE_H
#define QELMAIL_SENDMAIL_MODE_H

namespace qelmail {

// The basename of argv[0] is "sendmail", or argv[1] is "--sendmail".
bool is_sendmail_invocation(int argc, char** argv);

// Reads the message from standard input and sends it as it stands with the account of the usual
// settings (qelmail's own options before the recipients, the environment, the accounts file).
// Returns the exit status: 0 only when the server accepted the mail; otherwise one "qelmail: ..."
// line is on standard error. Nothing is ever written to standard output but --help and --version.
int run_sendmail_mode(int argc, char** argv);

} // namespace qelmail

#endif
