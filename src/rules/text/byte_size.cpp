#include "text/byte_size.h"

namespace qelmail {

bool parse_byte_size(const std::string& text, std::uint64_t& bytes)
{
    constexpr std::uint64_t kMax = std::uint64_t(1) << 62;
    std::size_t digits = 0;
    std::uint64_t value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (value > kMax / 10)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    }
    if (digits == 0 || text.size() - digits > 1)
        return false;
    int shift = 0;
    if (digits < text.size()) {
        switch (text[digits]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: return false;
        }
    }
    if (value == 0 || value > (kMax >> shift))
        return false;
    bytes = value << shift;
    return true;
}

std::string byte_size_text(std::uint64_t bytes)
{
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (unit < 3 && bytes >= 1024 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0 && bytes == 1)
        return "1 byte";
    return std::to_string(bytes) + " " + units[unit];
}

} // namespace qelmail
