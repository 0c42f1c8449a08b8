// The queue entry's format: "key: value" lines (values on one line, control bytes and '%' as %XX)
// after a magic line, a blank line, then the message; the entry's ID; and the listing's line.
#ifndef QELMAIL_ENTRY_FORMAT_H
#define QELMAIL_ENTRY_FORMAT_H

#include "queue/queue.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// The header section of an entry whose message is `size` octets, with its blank line.
std::string entry_header(const QueueEnvelope& e, std::size_t size);

// The header as entry_header makes it, padded to exactly `room` octets with an ignored "pad" line;
// the last reason shortened, and then the Message-ID left out, where it does not fit; "" when it
// cannot fit even so.
std::string padded_header(QueueEnvelope e, std::uint64_t size, std::size_t room);

// Room for the envelope in front of the message of an entry written in place: what `e` takes
// with room for a Message-ID and a last reason (padded_header shortens the reason and leaves out
// the Message-ID where they do not fit) and for the numbers to grow.
std::size_t header_room(const QueueEnvelope& e);

// Reads the header section of `data` (which may hold only the header) into `e`. Sets `bodyStart`
// to the offset of the message and `size` to the size the header announces.
bool parse_header(const std::string& data, QueueEnvelope& e, std::size_t& bodyStart, std::int64_t& size,
                  std::string& error);

// The Message-ID field of the message's header section, or "".
std::string message_id_of(const std::string& message);

bool is_entry_id(const std::string& name);

// The creation time first (seconds, then `micros`, from the same reading of the clock: seconds of
// one reading with the microseconds of a later one would sort before mail queued just earlier), so
// that sorted IDs are oldest first; then 48 random bits.
std::string new_entry_id(std::int64_t created, long micros);

} // namespace qelmail

#endif
