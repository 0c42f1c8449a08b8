// Sizes in bytes as people write them: "25M" on the command line, "25 MiB" in a message.
#ifndef QELMAIL_BYTE_SIZE_H
#define QELMAIL_BYTE_SIZE_H

#include <cstdint>
#include <string>

namespace qelmail {

// Decimal digits with an optional suffix K, M or G (either case; powers of 1024). False for
// anything else, for 0 and for sizes past 2^62 bytes.
bool parse_byte_size(const std::string& text, std::uint64_t& bytes);

// The size in the largest unit it is a whole multiple of: "1 GiB", "1536 KiB", "1000 bytes".
std::string byte_size_text(std::uint64_t bytes);

} // namespace qelmail

#endif
