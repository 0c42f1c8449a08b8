/*
 * Checks two validators: check_charset, which judges bytes against a named charset, and
 * is_valid_utf8, which knows UTF-8 alone. Both are driven by tables whose rows are single inputs
 * with the expected verdict. check_charset has three answers, because a label it cannot use
 * differs from text that breaks the charset's rules. A separate test puts the fault far into a
 * long text.
 */
#include "text/charset.h"

#include <gtest/gtest.h>

#include <string>

using namespace qelmail;

namespace {

struct CharsetCase {
    const char* what;
    std::string label;
    std::string text;
    CharsetCheck expected;
};

void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.what; }

class CharsetValidity : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetValidity, IconvDecides)
{
    EXPECT_EQ(check_charset(GetParam().label, GetParam().text), GetParam().expected);
}

const std::string kGb2312Report = "\xBC\xBE\xB6\xC8\xB1\xA8\xB8\xE6"; // 季度报告
const std::string kUtf8Report = "\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A";

// Some literals are split, as in "\xDF" "e", because a hex escape takes in every hex digit that
// follows and e is one. The cut-off rows end inside a character: four bytes of the UTF-8 report
// are one whole character and the first byte of the next, three bytes of the GB2312 one are a pair
// and half of another. The //IGNORE row matters because iconv itself would take that suffix as an
// instruction to skip bad bytes, and wrong text could then pass.
INSTANTIATE_TEST_SUITE_P(
    Table, CharsetValidity,
    ::testing::Values(
        CharsetCase{"empty text", "utf-8", "", CharsetCheck::Valid},
        CharsetCase{"ASCII in UTF-8", "utf-8", "Quarterly report", CharsetCheck::Valid},
        CharsetCase{"Chinese in UTF-8", "utf-8", kUtf8Report, CharsetCheck::Valid},
        CharsetCase{"label in capitals", "UTF-8", kUtf8Report, CharsetCheck::Valid},
        CharsetCase{"NUL is a character", "utf-8", std::string("a\0b", 3), CharsetCheck::Valid},
        CharsetCase{"Latin-1 bytes as UTF-8", "utf-8", "Gr\xFC\xDF" "e", CharsetCheck::Invalid},
        CharsetCase{"UTF-8 cut off at the end", "utf-8", kUtf8Report.substr(0, 4), CharsetCheck::Invalid},
        CharsetCase{"overlong slash", "utf-8", "\xC0\xAF", CharsetCheck::Invalid},
        CharsetCase{"above U+10FFFF", "UTF8", "\xF4\x90\x80\x80", CharsetCheck::Invalid},
        CharsetCase{"GB2312 bytes as UTF-8", "utf-8", kGb2312Report, CharsetCheck::Invalid},
        CharsetCase{"Chinese in GB2312", "gb2312", kGb2312Report, CharsetCheck::Valid},
        CharsetCase{"UTF-8 bytes as GB2312", "gb2312", kUtf8Report, CharsetCheck::Invalid},
        CharsetCase{"GB2312 cut off at the end", "gb2312", kGb2312Report.substr(0, 3), CharsetCheck::Invalid},
        CharsetCase{"every byte is Latin-1", "iso-8859-1", [] {
                        std::string all;
                        // The counter is an int because an unsigned char would wrap from 255 to 0
                        // and the loop would not end.
                        for (int b = 0; b < 256; ++b)
                            all += static_cast<char>(b);
                        return all;
                    }(), CharsetCheck::Valid},
        CharsetCase{"8-bit byte as US-ASCII", "us-ascii", "caf\xE9", CharsetCheck::Invalid},
        CharsetCase{"ISO-2022-JP back to ASCII", "iso-2022-jp", "\x1B$B$3$s\x1B(B ok", CharsetCheck::Valid},
        CharsetCase{"bad escape in ISO-2022-JP", "iso-2022-jp", "\x1B$B\xFF\xFF\x1B(B", CharsetCheck::Invalid},
        CharsetCase{"label iconv does not know", "x-no-such-charset", "anything \xFF", CharsetCheck::UnknownLabel},
        CharsetCase{"empty label", "", "text", CharsetCheck::UnknownLabel},
        CharsetCase{"iconv suffix is no label", "utf-8//IGNORE", "\xFF", CharsetCheck::UnknownLabel}));

// Text long enough to need many output blocks, with the fault far from the start.
TEST(CharsetValidityLong, FaultAfterManyBlocks)
{
    // The unit is 12 bytes, so the loop stops at 8334 copies, 100008 bytes, with no character cut.
    // Valid text follows the bad byte as well, so neither the start nor the end of the input gives
    // the fault away.
    std::string text;
    while (text.size() < 100000)
        text += kUtf8Report;
    EXPECT_EQ(check_charset("utf-8", text), CharsetCheck::Valid);
    text += "\xFF";
    text += kUtf8Report;
    EXPECT_EQ(check_charset("utf-8", text), CharsetCheck::Invalid);
}

struct Utf8Case {
    const char* what;
    std::string text;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, MatchesRfc3629)
{
    EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
}

// The rows sit on both sides of the limits: F4 8F BF BF is U+10FFFF and F4 90 80 80 the value
// after it, ED 9F BF is U+D7FF and ED A0 80 the first surrogate, U+D800. The overlong rows are the
// largest values that fit a shorter form: C1 BF would be U+007F, E0 9F BF U+07FF and F0 8F BF BF
// U+FFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validity,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ASCII and NUL", std::string("ab\0c", 4), true},
                      Utf8Case{"two-byte", "\xC3\xBC", true}, Utf8Case{"three-byte", kUtf8Report, true},
                      Utf8Case{"four-byte", "\xF0\x9F\x93\x8E", true},
                      Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false},
                      Utf8Case{"lone continuation byte", "a\x80" "b", false},
                      Utf8Case{"overlong two-byte", "\xC1\xBF", false},
                      Utf8Case{"overlong three-byte", "\xE0\x9F\xBF", false},
                      Utf8Case{"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false},
                      Utf8Case{"last before surrogates", "\xED\x9F\xBF", true},
                      Utf8Case{"cut off two-byte", "ok\xC3", false},
                      Utf8Case{"cut off four-byte", "\xF0\x9F\x93", false},
                      Utf8Case{"continuation missing inside", "\xE5\xAD" "a", false},
                      Utf8Case{"byte FF", "\xFF", false}, Utf8Case{"byte F5", "\xF5\x80\x80\x80", false}));

} // namespace
