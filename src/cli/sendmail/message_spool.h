// Sendmail mode's message on its way from standard input to the spool file: the header section is
// read into memory (up to the blank line that ends it) and prepared there; the body streams
// through a block at a time with its line ends made CR LF, so the message is never held whole.
#ifndef QELMAIL_MESSAGE_SPOOL_H
#define QELMAIL_MESSAGE_SPOOL_H

#include "delivery/trouble.h"
#include "delivery/spool.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qelmail {

// Reads up to `capacity` octets of the body into `block` (`got` 0 at its end); false with `error`
// when it cannot.
using BodySource = std::function<bool(char* block, std::size_t capacity, std::size_t& got, std::string& error)>;

// What standard input still holds after its header section.
struct BodyInput {
    bool follows = false;  // a blank line ended the header section: the body is the rest of the input
    std::string leftover;  // bytes read past that blank line, the start of the body
    std::uint64_t used = 0; // octets of input read so far
    std::uint64_t limit = 0; // the input may have at most this many
    // Where the body comes from when it is not standard input (the data of a -bs mail, which
    // keeps its own limits); a failure is BadData.
    BodySource source;
};

// Reads standard input up to and including the line that ends its header section (a line that is
// empty but for its line end), or all of it when there is none, at most `limit` octets in all.
// The problem: BadData past the limit, NoInput when it cannot be read.
Problem read_header_part(std::uint64_t limit, std::string& head, BodyInput& body);

// Reads the rest of standard input into `message` (CR LF line ends, ending with CR LF), for a
// message that must be whole in memory (a DKIM signature covers the body).
Problem read_body_into(BodyInput& body, std::string& message);

// Writes `message` (the prepared header part, or the whole prepared message) into the spool and
// then the rest of the body, CR LF line ends and a last CR LF, and sets spool.Held(). The problem:
// BadData past the limit, NoInput when standard input cannot be read, CannotCreate when the file
// cannot be written.
Problem spool_message(const std::string& message, BodyInput& body, Spool& spool);

} // namespace qelmail

#endif
