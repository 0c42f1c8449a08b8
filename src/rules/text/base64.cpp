#include "text/base64.h"

#include "message/huge_pages.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QELMAIL_BASE64_AVX2 1
#include <immintrin.h>
#endif


namespace qelmail {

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
    const unsigned b0 = data[0];
    const unsigned b1 = n > 1 ? data[1] : 0;
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[((b0 & 0x03) << 4) + (b1 >> 4)];
    out[2] = n > 1 ? alphabet[(b1 & 0x0f) << 2] : '=';
    out[3] = '=';
}

inline void crlf(char* out)
{
    out[0] = '\r';
    out[1] = '\n';
}

#ifdef QELMAIL_BASE64_AVX2
// AVX2 encoding, 24 input bytes to 32 characters per step (the multiply-shift method of Mula and
// Lemire). Compiled for AVX2 function by function and used only when the processor has it, so the
// program still runs on any x86-64.
#define QELMAIL_AVX2 __attribute__((target("avx2")))

// One step: the 32 characters of the 24 bytes at `src`. The 32-byte load starts 4 bytes before
// `src` and ends 4 bytes after its 24 bytes, so src - 4 .. src + 28 must be readable.
QELMAIL_AVX2 inline __m256i encode24_avx2(const unsigned char* src)
{
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src - 4));
    // Each 3-byte group a b c goes to a 32-bit lane as the bytes b a c b: bytes 4..15 of the low
    // 128-bit half, bytes 0..11 of the high half.
    const __m256i spread = _mm256_shuffle_epi8(
        in, _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                             1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // The four 6-bit values of a group into the four bytes of its lane, in output order.
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(hi, lo);
    // Value to character by adding an offset chosen by range: 0..25 'A', 26..51 'a', 52..61 '0',
    // 62 '+', 63 '/'. The range index is 0 for 0..25, 1 for 26..51, 2..11 for 52..61, 12 and 13.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

QELMAIL_AVX2 inline void store32(char* out, __m256i chars)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
}

QELMAIL_AVX2 inline void store16(char* out, __m128i chars)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
}

QELMAIL_AVX2 inline void store8(char* out, __m128i chars)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), chars);
}

// Full groups of data from byte `from` (a multiple of 3, at least 4) while a step's load stays
// inside the data; returns the byte reached.
QELMAIL_AVX2 std::size_t encode_run_avx2(const unsigned char* data, std::size_t from, std::size_t length, char* out)
{
    std::size_t i = from;
    out += i / 3 * 4;
    for (; i + 100 <= length; i += 96, out += 128) {
        store32(out, encode24_avx2(data + i));
        store32(out + 32, encode24_avx2(data + i + 24));
        store32(out + 64, encode24_avx2(data + i + 48));
        store32(out + 96, encode24_avx2(data + i + 72));
    }
    for (; i + 28 <= length; i += 24, out += 32)
        store32(out, encode24_avx2(data + i));
    return i;
}

// Whole 54-byte slices from byte `from` (a multiple of 54, at least 54), each to its 72 characters
// and CR LF, while the loads stay inside the data; returns the byte reached.
//
// Four slices (216 bytes, 288 characters) take nine whole steps. A step whose 32 characters
// cross the end of a line is stored twice: whole, 2 places further on, which puts the characters
// after the line end where they belong; then its part before the line end at its own place. The
// CR LF goes in last. The one-slice loop after it does steps at bytes 0, 24 and 30 (the last two
// overlap and write the same characters twice).
QELMAIL_AVX2 std::size_t encode_lines_avx2(const unsigned char* data, std::size_t from, std::size_t length, char* out)
{
    std::size_t i = from;
    for (; i + 4 * 54 + 4 <= length; i += 4 * 54, out += 4 * 74) {
        const unsigned char* src = data + i;
        store32(out, encode24_avx2(src));
        store32(out + 32, encode24_avx2(src + 24));
        const __m256i c64 = encode24_avx2(src + 48); // characters 64..95: line end after 8
        store32(out + 66, c64);
        store8(out + 64, _mm256_castsi256_si128(c64));
        crlf(out + 72);
        store32(out + 98, encode24_avx2(src + 72));
        const __m256i c128 = encode24_avx2(src + 96); // 128..159: line end after 16
        store32(out + 132, c128);
        store16(out + 130, _mm256_castsi256_si128(c128));
        crlf(out + 146);
        store32(out + 164, encode24_avx2(src + 120));
        const __m256i c192 = encode24_avx2(src + 144); // 192..223: line end after 24
        store32(out + 198, c192);
        store16(out + 196, _mm256_castsi256_si128(c192));
        store8(out + 212, _mm256_extracti128_si256(c192, 1));
        crlf(out + 220);
        store32(out + 230, encode24_avx2(src + 168));
        store32(out + 262, encode24_avx2(src + 192));
        crlf(out + 294);
    }
    for (; i + 54 + 4 <= length; i += 54, out += 74) {
        store32(out, encode24_avx2(data + i));
        store32(out + 32, encode24_avx2(data + i + 24));
        store32(out + 40, encode24_avx2(data + i + 30));
        crlf(out + 72);
    }
    return i;
}

bool cpu_has_avx2()
{
    static const bool yes = [] {
        __builtin_cpu_init(); // may run before the run-time library's own initialiser
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

std::atomic<bool> vector_path_allowed{true};

bool have_avx2() { return vector_path_allowed.load(std::memory_order_relaxed) && cpu_has_avx2(); }
#endif

// Full 3-byte groups of data, fastest available way; returns the number of bytes consumed.
inline std::size_t encode_groups_fast(const unsigned char* data, std::size_t length, char* out)
{
    std::size_t done = 0;
#ifdef QELMAIL_BASE64_AVX2
    // The first two groups go the plain way, so that the vector loads never start before the data.
    if (length >= 64 && have_avx2()) {
        done = encode_groups(data, 6, out);
        done = encode_run_avx2(data, done, length, out);
    }
#endif
    return done + encode_groups(data + done, length - done, out + done / 3 * 4);
}

} // namespace

void base64_allow_vector_path(bool allowed)
{
#ifdef QELMAIL_BASE64_AVX2
    vector_path_allowed.store(allowed, std::memory_order_relaxed);
#else
    (void)allowed;
#endif
}

void base64_encode_to(const unsigned char* data, std::size_t length, char* out)
{
    const std::size_t done = encode_groups_fast(data, length, out);
    if (done < length)
        encode_tail(data + done, length - done, out + done / 3 * 4);
}

std::string base64_encode(const unsigned char* data, unsigned int length)
{
    // Filled block by block: each block's zero fill by resize is still in cache when the encoder
    // writes over it.
    constexpr std::size_t kBlock = 3 << 18; // 768 KiB, 1 MiB of text
    std::string result;
    result.reserve(base64_length(length));
    advise_huge_pages(&result[0], result.capacity());
    std::size_t i = 0;
    for (; length - i > kBlock; i += kBlock) {
        const std::size_t at = result.size();
        result.resize(at + kBlock / 3 * 4);
        encode_groups_fast(data + i, kBlock, &result[at]);
    }
    const std::size_t at = result.size();
    result.resize(at + base64_length(length - i));
    base64_encode_to(data + i, length - i, &result[at]);
    return result;
}

std::size_t base64_encode_lines(const unsigned char* data, std::size_t length, char* out)
{
    char* const start = out;
    std::size_t i = 0;
#ifdef QELMAIL_BASE64_AVX2
    if (length >= 3 * 54 && have_avx2()) {
        // The first slice goes the plain way, so that the vector loads never start before the
        // data; so do the last ones, where the loads would read past its end.
        encode_groups(data, 54, out);
        crlf(out + 72);
        i = encode_lines_avx2(data, 54, length, out + 74);
        out += i / 54 * 74;
    }
#endif
    for (; i + 54 <= length; i += 54) {
        encode_groups(data + i, 54, out);
        crlf(out + 72);
        out += 74;
    }
    if (i < length) {
        const std::size_t n = length - i;
        base64_encode_to(data + i, n, out);
        out += base64_length(n);
        crlf(out);
        out += 2;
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
    if (pending >= 2)
        result += static_cast<char>((group[0] << 2) + ((group[1] & 0x30) >> 4));
    if (pending == 3)
        result += static_cast<char>(((group[1] & 0x0f) << 4) + ((group[2] & 0x3c) >> 2));
    return result;
}

} // namespace qelmail
