#include "text/quoted_printable.h"

namespace qelmail {

namespace {

constexpr std::size_t kMaxQpLine = 76;

bool line_end_at(const std::string& text, std::size_t i)
{
    return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n';
}

// True when the byte at i must be written as =XX.
bool needs_escape(const std::string& text, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t')
        return i + 1 == text.size() || line_end_at(text, i + 1);
    return c < 33 || c > 126 || c == '=';
}

// Walks the encoding once; `out` is null when only the length is wanted.
std::size_t encode(const std::string& text, std::string* out)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t total = 0;
    std::size_t line = 0;
    auto put = [&](const char* piece, std::size_t size) {
        if (out)
            out->append(piece, size);
        total += size;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (line_end_at(text, i)) {
            put("\r\n", 2);
            line = 0;
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char token[3] = {static_cast<char>(c), 0, 0};
        std::size_t size = 1;
        if (needs_escape(text, i)) {
            token[0] = '=';
            token[1] = kHex[c >> 4];
            token[2] = kHex[c & 15];
            size = 3;
        }
        // Room for the token and, unless the line ends right after it, a soft break's "=".
        const bool last = i + 1 == text.size() || line_end_at(text, i + 1);
        if (line + size > (last ? kMaxQpLine : kMaxQpLine - 1)) {
            put("=\r\n", 3);
            line = 0;
        }
        put(token, size);
        line += size;
    }
    return total;
}

bool fits_7bit(const std::string& text, const std::string& boundary)
{
    const std::string delimiter = "--" + boundary;
    std::size_t line = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (line == 0 && !boundary.empty() && text.compare(i, delimiter.size(), delimiter) == 0)
            return false;
        if (line_end_at(text, i)) {
            line = 0;
            ++i;
            continue;
        }
        if (c == 0 || c > 127 || c == '\r' || c == '\n' || ++line > 78)
            return false;
    }
    return true;
}

} // namespace

std::string qp_encode(const std::string& text)
{
    std::string out;
    out.reserve(qp_encoded_length(text));
    encode(text, &out);
    return out;
}

std::size_t qp_encoded_length(const std::string& text) { return encode(text, nullptr); }

TextEncoding choose_text_encoding(const std::string& text, const std::string& boundary)
{
    if (fits_7bit(text, boundary))
        return TextEncoding::SevenBit;
    const std::size_t base64 = (text.size() + 2) / 3 * 4;
    const std::size_t base64Lines = base64 + (base64 + 75) / 76 * 2;
    return qp_encoded_length(text) <= base64Lines ? TextEncoding::QuotedPrintable : TextEncoding::Base64;
}

const char* text_encoding_name(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::SevenBit:
        return "7bit";
    case TextEncoding::QuotedPrintable:
        return "quoted-printable";
    case TextEncoding::Base64:
        break;
    }
    return "base64";
}

} // namespace qelmail
