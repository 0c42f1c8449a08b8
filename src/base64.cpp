/*
 * Encodes bytes as base64 text, either in one piece or wrapped into lines, and decodes it again.
 * Both encoders rest on encode_groups, which handles whole 3-byte groups through a pair table;
 * encode_tail adds the padded end when 1 or 2 bytes are left. The encoders that take an output
 * pointer add no terminating zero and rely on the caller for enough room. Decoding works
 * separately, one character at a time.
 */
#include "base64.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::string base64_chars = alphabet;

// Two output characters for every 12-bit value, so that the inner loop does two lookups per three
// input bytes instead of four. Built at compile time: encoding works even from other units' static
// initialisers. Each entry holds the two characters in memory order.
struct PairTable {
    std::array<char, 8192> chars{};
    constexpr PairTable()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            // For "Man" the first 12 bits are 0x4D6: the high six give 19, 'T', and the low six
            // give 22, 'W'.
            chars[2 * v] = alphabet[v >> 6];
            chars[2 * v + 1] = alphabet[v & 0x3f];
        }
    }
};
constexpr PairTable pair_table;

bool is_base64(unsigned char c)
{
    return std::isalnum(c) || c == '+' || c == '/';
}

// Full 3-byte groups of data, written as 4 characters each; returns the number of bytes consumed.
inline std::size_t encode_groups(const unsigned char* data, std::size_t length, char* out)
{
    const char* pairs = pair_table.chars.data();
    std::size_t i = 0;
    // Four groups per round; the loop after this one takes the up to three whole groups that
    // remain.
    for (; i + 12 <= length; i += 12, out += 16) {
        for (int k = 0; k < 4; ++k) {
            const unsigned char* p = data + i + 3 * k;
            const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
            std::memcpy(out + 4 * k, pairs + 2 * (v >> 12), 2);
            std::memcpy(out + 4 * k + 2, pairs + 2 * (v & 0xfff), 2);
        }
    }
    for (; i + 3 <= length; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        std::memcpy(out, pairs + 2 * (v >> 12), 2);
        std::memcpy(out + 2, pairs + 2 * (v & 0xfff), 2);
    }
    return i;
}

// The last 1 or 2 bytes: n + 1 characters, then '=' padding to 4.
inline void encode_tail(const unsigned char* data, std::size_t n, char* out)
{
    // n must be 1 or 2. The single byte 'M' (0x4D) gives indexes 19 and 16, so "TQ==".
    const unsigned b0 = data[0];
    const unsigned b1 = n > 1 ? data[1] : 0;
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[((b0 & 0x03) << 4) + (b1 >> 4)];
    out[2] = n > 1 ? alphabet[(b1 & 0x0f) << 2] : '=';
    out[3] = '=';
}

} // namespace

void base64_encode_to(const unsigned char* data, std::size_t length, char* out)
{
    const std::size_t done = encode_groups(data, length, out);
    // done is a multiple of 3, so done / 3 * 4 is the number of characters already written: for 5
    // bytes, the tail starts at out + 4.
    if (done < length)
        encode_tail(data + done, length - done, out + done / 3 * 4);
}

std::string base64_encode(const unsigned char* data, unsigned int length)
{
    std::string result(base64_length(length), '\0');
    base64_encode_to(data, length, &result[0]);
    return result;
}

std::size_t base64_encode_lines(const unsigned char* data, std::size_t length, char* out)
{
    char* const start = out;
    std::size_t i = 0;
    // 54 bytes are 18 whole groups, exactly 72 characters, so a full line never needs encode_tail.
    // An exact multiple of 54 gets no extra empty line, and empty input returns 0.
    for (; i + 54 <= length; i += 54) {
        encode_groups(data + i, 54, out);
        out[72] = '\r';
        out[73] = '\n';
        out += 74;
    }
    if (i < length) {
        const std::size_t n = length - i;
        base64_encode_to(data + i, n, out);
        out += base64_length(n);
        *out++ = '\r';
        *out++ = '\n';
    }
    return static_cast<std::size_t>(out - start);
}

std::string base64_decode(const std::string& encoded)
{
    std::string result;
    result.reserve(encoded.size() / 4 * 3 + 2);
    unsigned char group[4];
    int pending = 0;
    for (const char ch : encoded) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Decoding ends quietly at the first character outside the alphabet, line breaks included,
        // and keeps what came before.
        if (c == '=' || !is_base64(c))
            break;
        group[pending++] = static_cast<unsigned char>(base64_chars.find(static_cast<char>(c)));
        if (pending == 4) {
            result += static_cast<char>((group[0] << 2) + ((group[1] & 0x30) >> 4));
            result += static_cast<char>(((group[1] & 0x0f) << 4) + ((group[2] & 0x3c) >> 2));
            result += static_cast<char>(((group[2] & 0x03) << 6) + group[3]);
            pending = 0;
        }
    }
    // Two leftover characters carry one byte and three carry two; a single one holds only six bits
    // and is dropped.
    if (pending >= 2)
        result += static_cast<char>((group[0] << 2) + ((group[1] & 0x30) >> 4));
    if (pending == 3)
        result += static_cast<char>(((group[1] & 0x0f) << 4) + ((group[2] & 0x3c) >> 2));
    return result;
}
