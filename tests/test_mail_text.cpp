// Small text rules: server text made safe for a terminal, sizes as written by people, and wiping
// secrets.
#include "text/byte_size.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <gtest/gtest.h>

#include "qelmail/QelSmtpMail.h"

#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

using namespace qelmail;

namespace {
// The bytes the kernel's getrandom handed out while a test records them. Plain arrays, set up
// before any constructor runs: the C library and the sanitizers call getrandom early.
bool g_recordRandom = false;
unsigned char g_randomBytes[256];
std::size_t g_randomCount = 0;
} // namespace

// Stands in for the C library's getrandom in this test program: the same system call, with what it
// returns written down.
extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags)
{
    const long got = syscall(SYS_getrandom, buffer, length, flags);
    for (long i = 0; g_recordRandom && i < got && g_randomCount < sizeof g_randomBytes; ++i)
        g_randomBytes[g_randomCount++] = static_cast<unsigned char*>(buffer)[i];
    return got;
}

namespace {

std::string hex_of(const std::string& bytes)
{
    std::string hex;
    char two[3];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    return hex;
}

// 200 composed Message-IDs: all distinct, and each carries the 128 bits getrandom gave for it (more
// than the 122 of a random UUID), not a few bits of them stretched out.
TEST(MessageId, TwoHundredDistinctFromGetrandom)
{
    CQelSmtpMail mail("utf-8");
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.SetStandardHeaders(true);
    const std::regex field("\r\nMessage-ID: <([0-9a-f]+)@example\\.com>\r\n");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        g_randomCount = 0;
        g_recordRandom = true;
        mail.CreatMessage();
        g_recordRandom = false;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(mail.GetMessage(), m, field)) << mail.GetMessage();
        ASSERT_GE(g_randomCount, 16u) << "fewer than 128 bits asked from getrandom";
        EXPECT_EQ(m[1].str(), hex_of(std::string(reinterpret_cast<const char*>(g_randomBytes), 16)));
        seen.insert(m[1].str());
    }
    EXPECT_EQ(seen.size(), 200u);
}

struct EscapeRow {
    const char* name;
    std::string in;
    std::string out;
};

class ServerText : public ::testing::TestWithParam<EscapeRow> {};

TEST_P(ServerText, ControlBytesBecomeVisible)
{
    EXPECT_EQ(escape_server_text(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerText,
    ::testing::Values(
        EscapeRow{"plain", "250 2.0.0 OK: queued", "250 2.0.0 OK: queued"},
        EscapeRow{"osc_window_title", "220 \x1b]0;owned\x07 ready", "220 \\x1B]0;owned\\x07 ready"},
        EscapeRow{"osc_string_terminator", "\x1b]8;;http://x\x1b\\link", "\\x1B]8;;http://x\\x1B\\\\link"},
        EscapeRow{"erase_line_and_overprint", "535 no\r\x1b[2Kqelmail: message sent",
                  "535 no\\r\\x1B[2Kqelmail: message sent"},
        EscapeRow{"bell", "550 \x07", "550 \\x07"},
        EscapeRow{"line_feed", "a\nb", "a\\nb"},
        EscapeRow{"tab", "a\tb", "a\\x09b"},
        EscapeRow{"nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeRow{"del", "x\x7f", "x\\x7F"},
        EscapeRow{"backslash", "C:\\path", "C:\\\\path"},
        EscapeRow{"utf8_text", "550 Gr\xc3\xbc\xc3\x9f" "e \xe6\x95\xb0 \xf0\x9f\x93\xa7",
                  "550 Gr\xc3\xbc\xc3\x9f" "e \xe6\x95\xb0 \xf0\x9f\x93\xa7"},
        EscapeRow{"utf8_c1_csi", "a\xc2\x9b" "2Jb", "a\\xC2\\x9B2Jb"},
        EscapeRow{"raw_c1_csi", "a\x9b" "2J", "a\\x9B2J"},
        EscapeRow{"raw_c1_osc", "\x9d" "0;x\x9c", "\\x9D0;x\\x9C"},
        EscapeRow{"overlong_slash", "\xc0\xaf", "\\xC0\\xAF"},
        EscapeRow{"cut_short", "\xe6\x95", "\\xE6\\x95"},
        EscapeRow{"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        EscapeRow{"past_unicode", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        EscapeRow{"gb2312_bytes", "\xb4\xf2", "\\xB4\\xF2"},
        EscapeRow{"empty", "", ""}),
    [](const ::testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

// Every single byte and every two-byte pair: what comes out is printable ASCII or whole,
// printable UTF-8 characters, never a control byte a terminal would act on.
TEST(ServerTextAllBytes, NothingATerminalWouldActOn)
{
    for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            std::string in(1, static_cast<char>(a));
            if (b >= 0)
                in += static_cast<char>(b);
            const std::string out = escape_server_text(in);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(out[i]);
                ASSERT_FALSE(c < 0x20 || c == 0x7F) << a << " " << b;
                if (c == 0xC2 && i + 1 < out.size()) {
                    ASSERT_GE(static_cast<unsigned char>(out[i + 1]), 0xA0) << a << " " << b;
                }
            }
        }
    }
}

TEST(QuoteForError, SameEscapesInQuotes)
{
    EXPECT_EQ(quote_for_error("a\r\nb"), "\"a\\r\\nb\"");
    EXPECT_EQ(quote_for_error("\x1b]0;x\x07"), "\"\\x1B]0;x\\x07\"");
    EXPECT_EQ(quote_for_error("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\"");
    // Local values are in the user's charset: 8-bit bytes stay.
    EXPECT_EQ(quote_for_error("\xb4\xf2"), "\"\xb4\xf2\"");
}

struct SizeRow {
    const char* text;
    bool ok;
    std::uint64_t bytes;
};

class ByteSize : public ::testing::TestWithParam<SizeRow> {};

TEST_P(ByteSize, ParsesDigitsWithOneSuffix)
{
    std::uint64_t bytes = 12345;
    EXPECT_EQ(parse_byte_size(GetParam().text, bytes), GetParam().ok) << GetParam().text;
    EXPECT_EQ(bytes, GetParam().ok ? GetParam().bytes : 12345u) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteSize,
    ::testing::Values(SizeRow{"1", true, 1}, SizeRow{"1000", true, 1000}, SizeRow{"10K", true, 10240},
                      SizeRow{"10k", true, 10240}, SizeRow{"5M", true, 5u << 20}, SizeRow{"5m", true, 5u << 20},
                      SizeRow{"1G", true, 1u << 30}, SizeRow{"3g", true, std::uint64_t(3) << 30},
                      SizeRow{"4294967296G", true, std::uint64_t(1) << 62},
                      SizeRow{"4611686018427387904", true, std::uint64_t(1) << 62},
                      SizeRow{"4611686018427387905", false, 0}, SizeRow{"4294967297G", false, 0},
                      SizeRow{"99999999999999999999999", false, 0}, SizeRow{"0", false, 0},
                      SizeRow{"0K", false, 0}, SizeRow{"", false, 0}, SizeRow{"K", false, 0},
                      SizeRow{"1.5M", false, 0}, SizeRow{"1T", false, 0}, SizeRow{"10KB", false, 0},
                      SizeRow{" 1", false, 0}, SizeRow{"1 ", false, 0}, SizeRow{"-1", false, 0},
                      SizeRow{"+1", false, 0}, SizeRow{"0x10", false, 0}));

TEST(ByteSizeText, LargestWholeUnit)
{
    const std::pair<std::uint64_t, const char*> rows[] = {
        {1, "1 byte"}, {1000, "1000 bytes"}, {1024, "1 KiB"}, {1536, "1536 bytes"}, {3u << 20, "3 MiB"},
        {std::uint64_t(1) << 30, "1 GiB"}, {std::uint64_t(1) << 40, "1024 GiB"}, {(1u << 20) + 1024, "1025 KiB"}};
    for (const auto& [bytes, text] : rows)
        EXPECT_EQ(byte_size_text(bytes), text);
}

TEST(SecretMemory, WipeReachesTheWholeBuffer)
{
    std::string secret(200, 'S');
    secret.resize(10); // shortened: the old bytes are still in the buffer
    const char* buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    ASSERT_GE(capacity, 200u);
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));

    std::string small = "pw";
    wipe_secret(small);
    EXPECT_EQ(small, "");
    {
        std::string scoped = "token-0123456789-0123456789";
        const char* data = scoped.data();
        const std::size_t size = scoped.size();
        {
            SecretWiper wiper(scoped);
        }
        EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
    }
}

TEST(SecretMemory, ProcessBecomesUndumpable)
{
    // In a child, so that the test process keeps its core dumps.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(forbid_core_dumps() && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
