// A setgid install: the program group-owned by the one group that may read the system account's
// secrets (mode 2755), so that the users who send through /etc/qelmail/config never hold its
// password themselves and its sender rule (allow-from-override) binds them. The process works with
// the user's own group from its first step; the install's group is taken back only for the moment
// a secret file that the system file names is opened, and nothing of the environment that libcurl,
// OpenSSL or a SASL library would obey survives the start.
#ifndef QELMAIL_PRIVILEGE_H
#define QELMAIL_PRIVILEGE_H

namespace qelmail {

// When the effective group is not the real one: makes the real group the effective one (the
// install's kept as the saved group, for open_with_install_group alone) and cuts the environment
// down to the variables the program reads itself. False when that cannot be done: the program must
// then not run. A setuid start is refused the same way: qelmail is no setuid program.
bool start_without_privilege();

// True when the program started with the group of a setgid install.
bool started_privileged();

// open(2) of `path` with the install's group in effect for that call alone (a plain open without
// a setgid install); -1 with errno set on failure.
int open_with_install_group(const char* path, int flags);

} // namespace qelmail

#endif
