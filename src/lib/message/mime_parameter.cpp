#include "message/mime_parameter.h"

#include "text/mail_text.h"
#include "text/utf8.h"

#include <cstring>

namespace qelmail {

namespace {

constexpr std::size_t kMaxPiece = 76;
constexpr std::size_t kMaxQuoted = 900;

bool is_tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool is_token(const std::string& value)
{
    if (value.empty())
        return false;
    for (const char c : value)
        if (c <= ' ' || c > '~' || is_tspecial(c))
            return false;
    return true;
}

// attribute-char of RFC 2231 section 7: a token character other than '*', '\'' and '%'.
bool is_attribute_char(unsigned char c)
{
    return c > ' ' && c <= '~' && !is_tspecial(static_cast<char>(c)) && c != '*' && c != '\'' && c != '%';
}

std::string percent_encoded(const std::string& bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (is_attribute_char(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The bytes of the character that starts at i (one byte for other charsets or broken UTF-8).
std::size_t char_size(const std::string& text, std::size_t i, bool utf8)
{
    if (!utf8)
        return 1;
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4)
        ++n;
    return n;
}

} // namespace

bool is_printable_ascii(const std::string& value)
{
    for (const char c : value)
        if (c < ' ' || c > '~')
            return false;
    return true;
}

std::vector<std::string> mime_parameter(const std::string& attribute, const std::string& value,
                                        const std::string& charset)
{
    // A quote or backslash would need a quoted-pair, which readers such as ripmime take literally:
    // such a value goes in RFC 2231's form, where it is %22 or %5C.
    if (is_printable_ascii(value) && value.find_first_of("\"\\") == std::string::npos) {
        const std::string plain = attribute + "=" + (is_token(value) ? value : quoted_string(value));
        if (plain.size() <= kMaxQuoted)
            return {plain};
    }
    const std::string whole = attribute + "*=" + charset + "''" + percent_encoded(value);
    if (whole.size() <= kMaxPiece)
        return {whole};
    // Continuations: *0* carries the charset, every piece at most kMaxPiece characters, each
    // holding whole characters.
    const bool utf8 = is_utf8_label(charset);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < value.size()) {
        std::string piece = attribute + "*" + std::to_string(pieces.size()) + "*=" + (pieces.empty() ? charset + "''" : "");
        const std::size_t start = piece.size();
        while (at < value.size()) {
            const std::size_t n = char_size(value, at, utf8);
            const std::string encoded = percent_encoded(value.substr(at, n));
            if (piece.size() + encoded.size() > kMaxPiece && piece.size() > start)
                break;
            piece += encoded;
            at += n;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::vector<std::string> mime_parameter_encoded_words(const std::string& attribute, const std::string& value,
                                                      const std::string& charset)
{
    // The first word shares its line with 'attribute="', the last one with the closing quote.
    const std::size_t first = kMaxEncodedWord > attribute.size() + 3 ? kMaxEncodedWord - attribute.size() - 3 : 1;
    std::vector<std::string> pieces = split_encoded_words(charset, value, first);
    pieces.front() = attribute + "=\"" + pieces.front();
    pieces.back() += "\"";
    return pieces;
}

} // namespace qelmail
