// The message of a queue entry, left in the entry's file: its copy into a rewritten entry, a block
// at a time, so a flush holds a few blocks whatever the size of the mail. (What a flush learns of
// it before sending it is the shared MessageScan, message/message_scan.h.)
#ifndef QELMAIL_ENTRY_MESSAGE_H
#define QELMAIL_ENTRY_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// Appends `size` bytes of `from` at `offset` to `to` at its current position: in the kernel where
// it can (copy_file_range), else a block at a time. False with errno set; errno 0 when `from`
// ended early.
bool copy_file_bytes(int from, std::uint64_t offset, std::uint64_t size, int to);

} // namespace qelmail

#endif
