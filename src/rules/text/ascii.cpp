// The shared ASCII rules: case, trimming and the RFC 5322 / RFC 2045 character classes.
#include "text/ascii.h"

#include <cstdint>
#include <cstring>

namespace qelmail {

namespace {

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

std::string trim(const std::string& text)
{
    std::size_t first = 0, last = text.size();
    while (first < last && is_line_space(text[first]))
        ++first;
    while (last > first && is_line_space(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = to_upper(c);
    return text;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = to_lower(c);
    return text;
}

bool same_ignoring_case(const char* a, std::size_t aLength, const char* b, std::size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (std::size_t i = 0; i < aLength; ++i)
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    return true;
}

bool same_ignoring_case(const std::string& a, const std::string& b)
{
    return same_ignoring_case(a.data(), a.size(), b.data(), b.size());
}

bool starts_with_nocase(const std::string& text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && same_ignoring_case(text.data(), n, prefix, n);
}

bool is_ascii_alnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_atext(unsigned char c)
{
    return is_ascii_alnum(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool is_field_name(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 33 || c > 126 || c == ':')
            return false;
    }
    return true;
}

bool is_mime_token(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!is_ascii_alnum(c) && (c == 0 || !std::strchr("!#$%&'+-^_`{}~", c)))
            return false;
    }
    return true;
}

std::string quoted_string(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool has_control_byte(const std::string& text)
{
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

bool has_8bit_byte(const std::string& text) { return has_eight_bit(text.data(), text.size()); }

// Eight 64-bit words a step, folded by OR: a byte above 127 anywhere in them sets one of the
// words' byte high bits. The compiler turns the fold into vector loads; the rest goes a word, then
// a byte, at a time.
bool has_eight_bit(const char* data, std::size_t size)
{
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; size - i >= 64; i += 64) {
        std::uint64_t w[8];
        std::memcpy(w, data + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh)
            return true;
    }
    for (; size - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        if (w & kHigh)
            return true;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) > 127)
            return true;
    return false;
}

} // namespace qelmail
