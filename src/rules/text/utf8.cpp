// The one UTF-8 decoder (RFC 3629 section 4).
#include "text/utf8.h"

#include "text/ascii.h"

namespace qelmail {

std::size_t utf8_char_length(const std::string& text, std::size_t at, unsigned long* code)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t n;
    unsigned long value;
    if (lead < 0x80)
        n = 1, value = lead;
    else if (lead >= 0xC2 && lead <= 0xDF)
        n = 2, value = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF)
        n = 3, value = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4)
        n = 4, value = lead & 0x07;
    else
        return 0;
    if (text.size() - at < n)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3F);
    }
    // The shortest form only, no surrogates, nothing past U+10FFFF.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    if (code)
        *code = value;
    return n;
}

bool is_valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_char_length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool is_utf8_label(const std::string& label)
{
    return same_ignoring_case(label, "utf-8") || same_ignoring_case(label, "utf8");
}

} // namespace qelmail
