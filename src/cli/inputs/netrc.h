// Passwords from ~/.netrc, then /etc/netrc, in the form ftp(1) and curl read: whitespace-separated
// tokens, `machine HOST login USER password PASSWORD` per entry, `default` for any other host,
// `account` ignored, a `macdef` running to the next empty line. An entry whose machine (or the
// default) is the server and whose login is the user gives the password; an entry without a
// login matches any user. The files are checked as password files are (file_trust.h): ~/.netrc
// as the user's secret, /etc/netrc as a shared one (root's, mode 0640 for a group). A file that
// does not exist is passed over; one that exists but is not trusted is an error, not skipped.
#ifndef QELMAIL_NETRC_H
#define QELMAIL_NETRC_H

#include "delivery/trouble.h"

#include <string>

namespace qelmail {

// The password of `login` at `host` from `text`, a netrc file's content.
bool netrc_entry(const std::string& text, const std::string& host, const std::string& login, std::string& password);

// Looks in ~/.netrc ($HOME) and then /etc/netrc; `systemFile` is the second path (a test's).
// `found` says whether an entry gave the password; a file that cannot be used is the problem.
Problem netrc_password(const std::string& host, const std::string& login, std::string& password, bool& found,
                       const char* systemFile = "/etc/netrc");

} // namespace qelmail

#endif
