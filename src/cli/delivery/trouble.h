// The program's failures as values: what kind of trouble a unit met and its one line, returned
// as a Problem; delivery/exit_status maps the kind to the exit status.
#ifndef QELMAIL_TROUBLE_H
#define QELMAIL_TROUBLE_H

#include <string>
#include <utility>

namespace qelmail {

// What stopped the program, as the unit that met it names it, with one line of its own; only
// exit_status_of turns it into a status (sysexits.h), and only the program's two entry points (main
// and sendmail mode) return one.
enum class Trouble {
    None,         // nothing: done
    Usage,        // bad options or a missing setting
    BadData,      // a field, a message, an address or a name that cannot be used
    NoInput,      // an attachment, body, password or key file that cannot be read
    NoUser,       // a local name that no alias and no mail domain resolves
    Unavailable,  // no such host, TLS failed, the server or a service refused for good
    Internal,     // the program's own failure: memory, a write to standard output
    System,       // the process cannot set itself up (not even /dev/null opens)
    CannotCreate, // the queue directory (or another place to keep state) cannot be used
    Io,           // replies to an SMTP client (-bs) cannot be written
    Temporary,    // worth trying again later: a 4xx reply, a timeout, a dropped connection
    Protocol,     // the server does not speak SMTP
    LoginRefused  // the login (or an authorization) was refused
};

// What a unit returns: nothing (ok) when it did what it was asked, else the trouble it met and
// one line saying what was wrong (no "qelmail: " prefix), which the caller prints or passes on.
struct [[nodiscard]] Problem {
    Trouble trouble = Trouble::None;
    std::string line;

    Problem() = default;
    Problem(Trouble kind, std::string text) : trouble(kind), line(std::move(text)) {}
    bool ok() const { return trouble == Trouble::None; }
};

} // namespace qelmail

#endif
