// Sendmail mode's message as it comes from standard input: the header section is read into memory
// (up to the blank line that ends it) and prepared there; the body is handed on a block at a time
// as it came (sendmail/stdin_stream.h streams it to the server and, where needed, into the spool
// file), so the message is never held whole; or read whole with CR LF line ends for a message
// that must be whole in memory (DKIM).
#ifndef QELMAIL_MESSAGE_SPOOL_H
#define QELMAIL_MESSAGE_SPOOL_H

#include "delivery/trouble.h"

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
    // Standard input is a regular file: the body starts at this offset of it, after this many
    // octets of input, and can be read again from there (rewind_body). -1 otherwise.
    std::int64_t offset = -1;
    std::uint64_t usedBefore = 0;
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

// The next bytes of the body as they came (their line ends as they are), up to `capacity`: what
// was read past the header section first, then standard input (or body.source); `got` 0 at its
// end. The problem: BadData past the limit, NoInput when it cannot be read.
Problem read_body_block(BodyInput& body, char* block, std::size_t capacity, std::size_t& got);
// Back to the first byte of the body, which then comes from standard input again; only where
// body.offset is known. False when it cannot go back.
bool rewind_body(BodyInput& body);

} // namespace qelmail

#endif
