/*
 * Checks the Base64 encoders and decoder with fixed vectors and against a slow reference encoder,
 * then the reading of the kernel's huge-page setting. Fixed vectors go both ways, through enc and
 * base64_decode, while a second table feeds the decoder input that is cut short or holds foreign
 * characters. The random-input test runs once per setting of base64_allow_vector_path, a switch
 * that outlives the test object, so its fixture turns it on again afterwards.
 */
#include "text/base64.h"
#include "message/huge_pages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace qelmail;

namespace {

std::string enc(const std::string& s)
{
    return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}

struct Vector {
    std::string plain;
    std::string encoded;
};

void PrintTo(const Vector& v, std::ostream* os) { *os << '"' << v.encoded << '"'; }

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodesAndDecodes)
{
    EXPECT_EQ(enc(GetParam().plain), GetParam().encoded);
    EXPECT_EQ(base64_decode(GetParam().encoded), GetParam().plain);
}

// Vectors with a NUL need the explicit length, or the string would end at the first one. The bytes
// 00 FF 00 split into the six-bit values 0, 15, 60 and 0, which are A, P, 8 and A.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Vector{"", ""}, Vector{"a", "YQ=="}, Vector{"ab", "YWI="},
                                           Vector{"abc", "YWJj"}, Vector{"LOVE", "TE9WRQ=="},
                                           Vector{"love.txt", "bG92ZS50eHQ="},
                                           Vector{std::string("\0\xff\0", 3), "AP8A"},
                                           Vector{std::string("\xff\xfe\xfd\xfc", 4), "//79/A=="},
                                           Vector{"foobar", "Zm9vYmFy"}));

struct DecodeCase {
    std::string encoded;
    std::string plain;
};

void PrintTo(const DecodeCase& v, std::ostream* os) { *os << v.plain.size() << " bytes"; }

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

// What was decoded before the foreign character is kept, so a line break ends the input and
// wrapped text has to be joined before decoding. Missing padding is accepted: YWI still gives two
// bytes, while a lone Y carries six bits and gives none.
TEST_P(Base64Decode, StopsAtFirstForeignCharacter)
{
    EXPECT_EQ(base64_decode(GetParam().encoded), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Base64Decode,
    ::testing::Values(DecodeCase{"YWI", "ab"}, DecodeCase{"YWJj\r\nYWJj", "abc"}, DecodeCase{"YWJj YWJj", "abc"},
                      DecodeCase{"YWJj-YWJj", "abc"}, DecodeCase{"YWJj_YWJj", "abc"},
                      DecodeCase{"YWJj\xc3YWJj", "abc"}, DecodeCase{"Y", ""}, DecodeCase{"", ""},
                      DecodeCase{"YWJjYQ==YWJj", "abca"}));

// The unrolled encoder and the line encoder against a plain reference on every length around the
// group and slice boundaries, random bytes included.
std::string reference(const std::string& in)
{
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Without the casts a byte such as FF could be a negative char, and its sign bits would
        // spill over the other two bytes.
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i < in.size()) {
        // With one byte left b1 counts as zero: for "a", 0x61, the indexes are 24 and 16, giving
        // YQ and two padding signs.
        const unsigned b0 = (unsigned char)in[i], b1 = i + 1 < in.size() ? (unsigned char)in[i + 1] : 0;
        out += a[b0 >> 2];
        out += a[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < in.size() ? a[(b1 & 15) << 2] : '=';
        out += '=';
    }
    return out;
}

// Both encoders, whichever this processor would pick: the vector path where it has AVX2, and the
// scalar path forced.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { base64_allow_vector_path(GetParam()); }
    void TearDown() override { base64_allow_vector_path(true); }
};

TEST_P(BothPaths, MatchesReferenceOnAllShortLengths)
{
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 300; ++n) {
        std::string in(n, '\0');
        for (char& c : in)
            c = static_cast<char>(rng());
        ASSERT_EQ(enc(in), reference(in)) << n;
        ASSERT_EQ(base64_decode(enc(in)), in) << n;

        // The buffer has exactly the predicted length, and '#' is outside the Base64 alphabet, so
        // a byte the encoder leaves unwritten shows in the comparison with the reference.
        std::string lines(base64_lines_length(n), '#');
        ASSERT_EQ(base64_encode_lines(reinterpret_cast<const unsigned char*>(in.data()), n, &lines[0]), lines.size());
        std::string expected;
        // A slice of 54 bytes makes a line of 72 characters. For n = 55 that is 72 and 4
        // characters, each with CR LF: 80 bytes.
        for (std::size_t at = 0; at < n; at += 54)
            expected += reference(in.substr(at, 54)) + "\r\n";
        ASSERT_EQ(lines, expected) << n;
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Encoders, BothPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Vector" : "Scalar"; });

// Huge-page advice for the large buffers only where an advised fault cannot stall in direct
// compaction: the bracketed choice of the kernel's defrag setting decides.
TEST(HugePageAdvice, OnlyWhereNoFaultCompacts)
{
    // The word in brackets is the active choice. A text without brackets, the empty one included,
    // counts as one that can stall, so an unreadable setting leads to no advice.
    const struct {
        const char* line;
        bool stalls;
    } rows[] = {
        {"always defer defer+madvise [madvise] never\n", true},
        {"always defer [defer+madvise] madvise never\n", true},
        {"[always] defer defer+madvise madvise never\n", true},
        {"always [defer] defer+madvise madvise never\n", false},
        {"always defer defer+madvise madvise [never]\n", false},
        {"", true},
        {"always defer", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(qelmail::huge_page_advice_can_stall(row.line), row.stalls) << row.line;
}
