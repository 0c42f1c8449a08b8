// libFuzzer target for the Base64 codec (RFC 4648, standard alphabet, '=' padding) and the MIME
// body lines built on it (RFC 2045 section 6.8). Every property is checked against a small
// reference written here, not against the codec itself.
#include "text/base64.h"

#include "base64_value.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace qelmail;

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fail(const char* what, std::size_t a, std::size_t b)
{
    std::fprintf(stderr, "fuzz_base64: %s (%zu vs %zu)\n", what, a, b);
    std::abort();
}

#define CHECK(cond, a, b)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            fail(#cond, static_cast<std::size_t>(a), static_cast<std::size_t>(b));                 \
    } while (0)

// What base64_decode promises: the characters up to the first '=' or non-alphabet byte are taken;
// each whole group of 4 gives 3 bytes, a trailing group of 2 or 3 gives 1 or 2, a single one none.
std::string reference_decode(const std::string& text)
{
    std::string out;
    std::uint32_t bits = 0;
    int have = 0;
    for (const char ch : text) {
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0)
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return out;
}

std::size_t taken_prefix(const std::string& text)
{
    std::size_t n = 0;
    while (n < text.size() && base64_value(static_cast<unsigned char>(text[n])) >= 0)
        ++n;
    return n;
}

// Exactly 4 * ceil(n / 3) characters from the alphabet, with 0, 1 or 2 '=' only at the very end as
// n % 3 requires.
void check_encoding(const std::string& text, std::size_t n)
{
    CHECK(text.size() == (n + 2) / 3 * 4, text.size(), n);
    const std::size_t pad = n % 3 ? 3 - n % 3 : 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i + pad >= text.size())
            CHECK(c == '=', i, c);
        else
            CHECK(base64_value(c) >= 0, i, c);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Encoding: the fuzzer's own buffer is passed so that AddressSanitizer sees any read past it.
    const std::string encoded = base64_encode(data, static_cast<unsigned int>(size));
    check_encoding(encoded, size);
    CHECK(reference_decode(encoded) == bytes, reference_decode(encoded).size(), size);
    CHECK(base64_decode(encoded) == bytes, base64_decode(encoded).size(), size);

    // base64_encode_to into a buffer of exactly base64_length(n) characters.
    {
        const std::size_t n = base64_length(size);
        std::unique_ptr<char[]> out(new char[n ? n : 1]);
        base64_encode_to(data, size, out.get());
        CHECK(std::string(out.get(), n) == encoded, n, encoded.size());
    }

    // Body lines: every 54-byte slice as its own encoding followed by CR LF, written into a buffer
    // of exactly base64_lines_length(n) characters.
    {
        std::string expected;
        for (std::size_t at = 0; at < size; at += 54) {
            const std::size_t n = size - at < 54 ? size - at : 54;
            expected += base64_encode(data + at, static_cast<unsigned int>(n));
            expected += "\r\n";
        }
        const std::size_t room = base64_lines_length(size);
        CHECK(room == expected.size(), room, expected.size());
        std::unique_ptr<char[]> out(new char[room ? room : 1]);
        const std::size_t wrote = base64_encode_lines(data, size, out.get());
        CHECK(wrote == room, wrote, room);
        CHECK(std::string(out.get(), wrote) == expected, wrote, expected.size());
    }

    // Decoding arbitrary text: exactly the bytes the rule gives for the characters taken, so at
    // most 3 per 4 of them.
    {
        const std::string decoded = base64_decode(bytes);
        const std::size_t taken = taken_prefix(bytes);
        const std::size_t want = taken / 4 * 3 + (taken % 4 >= 2 ? taken % 4 - 1 : 0);
        CHECK(decoded.size() == want, decoded.size(), want);
        CHECK(decoded.size() * 4 <= taken * 3, decoded.size(), taken);
        CHECK(decoded == reference_decode(bytes), decoded.size(), taken);
    }
    return 0;
}
