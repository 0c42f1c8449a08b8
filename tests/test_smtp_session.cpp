// The envelope and data phase spoken over libcurl's connection, against the loopback test server:
// dot-stuffing across chunk boundaries, pipelined envelopes, per-recipient replies, SIZE, many
// mails on one connection, a server that closes between mails, sources that fail or change size
// (a plan's binary form among them),
// TLS with verification, large messages through the TLS write buffer, and the trace.
#include "message/message_plan.h"
#include "smtp/smtp_auth.h"
#include "smtp/smtp_session.h"
#include "smtp/tls_write_buffer.h"
#include "test_server.h"

#include "text/ascii.h"
#include "text/base64.h"

#include <curl/curl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace qelmail;
using qelmail_test::TestServer;

namespace {

bool write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out << bytes);
}

// Gives the message in chunks of `step` bytes, so that every boundary case of the stuffing is met.
class ChunkedSource : public MessageSource {
public:
    ChunkedSource(std::string message, std::size_t step) : m_message(std::move(message)), m_step(step) {}
    std::uint64_t Size() const override { return m_size ? m_size : m_message.size(); }
    bool EightBit() const override { return false; }
    bool Rewind() override
    {
        m_at = 0;
        m_measured = true;
        return true;
    }
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override
    {
        if (m_failAt && m_measured && m_at >= m_failAt) {
            error = "the source failed";
            return false;
        }
        data = m_message.data() + m_at;
        size = std::min(m_step, m_message.size() - m_at);
        m_at += size;
        return true;
    }
    // The chunks point into the whole message, valid throughout: with this set, a large message
    // is read a chunk ahead (read_ahead.h).
    bool KeepsTwoChunks() const override { return m_twoChunks; }
    std::uint64_t m_size = 0;   // announced size when not 0 (to make a source that lies)
    std::size_t m_failAt = 0;   // fail once this many bytes were given after the measure, when not 0
    bool m_twoChunks = false;

private:
    std::string m_message;
    std::size_t m_step;
    std::size_t m_at = 0;
    bool m_measured = false;
};

SmtpAccount plain_account(const TestServer& server)
{
    SmtpAccount a;
    a.host = "127.0.0.1";
    a.port = server.Port();
    a.tls = TlsChoice::None;
    a.timeout = 20;
    return a;
}

// Certificates made for the run (below).
const std::string& cert_dir();

SmtpEnvelope envelope_to(std::vector<std::string> recipients)
{
    SmtpEnvelope e;
    e.sender = "a@example.com";
    e.recipients = std::move(recipients);
    return e;
}

// `size` bytes of 72-character lines, as a Base64 body has.
std::string lines_of(std::size_t size, char c)
{
    std::string s;
    s.reserve(size);
    while (s.size() < size)
        s += s.size() % 74 == 72 ? '\r' : s.size() % 74 == 73 ? '\n' : c;
    return s;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

struct StuffingCase {
    const char* name;
    std::string message;
    std::string received; // what the server keeps: the message, with CR LF added when it lacks one
};

class Stuffing : public ::testing::TestWithParam<StuffingCase> {};

// With DATA, and with BDAT (RFC 3030) after the envelope or in its group: the same bytes kept, a
// BDAT chunk carrying the wire form without the dot-stuffing.
TEST_P(Stuffing, ServerKeepsTheExactBytesWhateverTheChunks)
{
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--tls", "none"}, {"--tls", "none", "--chunking"}, {"--tls", "none", "--chunking", "--pipelining"}}) {
        TestServer server(options);
        ASSERT_FALSE(server.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(plain_account(server)).ok());
        const std::size_t chunks = options.size() > 2 ? 1 : 0;
        int n = 0;
        for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1) << 20}) {
            ChunkedSource source(GetParam().message, step);
            const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
            ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply << " " << r.failure.detail;
            EXPECT_EQ(server.Received(++n), GetParam().received) << "chunks of " << step << ", " << options.size();
            // One mail each: nothing of the message reached the server as a command.
            const std::vector<std::string> commands = server.Commands();
            EXPECT_EQ(count_prefix(commands, "MAIL FROM:"), static_cast<std::size_t>(n)) << "chunks of " << step;
            EXPECT_EQ(count_prefix(commands, "BDAT " + std::to_string(GetParam().received.size()) + " LAST"),
                      chunks * static_cast<std::size_t>(n));
        }
    }
}

// On a reused connection a mail is one round trip: RSET, MAIL, RCPT and the chunk are all written
// before the first reply is read.
TEST(Session, ChunkGoesWithTheEnvelopeBeforeAnyReply)
{
    TestServer server({"--tls", "none", "--chunking", "--pipelining"});
    ASSERT_FALSE(server.Port().empty());
    std::vector<std::string> trace;
    SmtpSession session;
    session.SetTrace([&](const std::string& line) { trace.push_back(line); });
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    EXPECT_TRUE(session.Extensions().chunking);
    const std::string message = "Subject: two\r\n\r\n.hi\r\n";
    for (int i = 0; i < 2; ++i) {
        StringSource source(message);
        const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
        ASSERT_TRUE(r.ok()) << r.failure.reply;
    }
    EXPECT_EQ(server.Received(2), message);
    const auto rset = std::find(trace.begin(), trace.end(), "> RSET");
    ASSERT_NE(rset, trace.end());
    ASSERT_GE(trace.end() - rset, 4);
    EXPECT_EQ(rset[1], "> MAIL FROM:<a@example.com>");
    EXPECT_EQ(rset[2], "> RCPT TO:<b@example.com>");
    EXPECT_EQ(rset[3], "> BDAT " + std::to_string(message.size()) + " LAST");
}

std::string dotted_lines()
{
    std::string s;
    for (int i = 0; i < 2000; ++i)
        s += i % 3 ? ".line " + std::to_string(i) + "\r\n" : "..\r\n.\r\n";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Stuffing,
    ::testing::Values(StuffingCase{"empty", "", ""}, StuffingCase{"lone_dot", ".", ".\r\n"},
                      StuffingCase{"dot_line", ".\r\n", ".\r\n"},
                      StuffingCase{"leading_dots", ".a\r\n..b\r\n...\r\n", ".a\r\n..b\r\n...\r\n"},
                      StuffingCase{"terminator_inside", "a\r\n.\r\nb\r\n", "a\r\n.\r\nb\r\n"},
                      StuffingCase{"no_final_line_end", "x\r\n.", "x\r\n.\r\n"},
                      StuffingCase{"bare_lf_becomes_crlf_and_its_dot_stuffed", "x\n.y\r\n", "x\r\n.y\r\n"},
                      StuffingCase{"bare_cr_too", "x\r.\ry", "x\r\n.\r\ny\r\n"},
                      StuffingCase{"crs_and_lfs_mixed", "\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
                      StuffingCase{"smuggled_commands", "a\n.\nMAIL FROM:<evil@example.com>\r\n\r.\rRCPT TO:<c@example.com>\r\n",
                                   "a\r\n.\r\nMAIL FROM:<evil@example.com>\r\n\r\n.\r\nRCPT TO:<c@example.com>\r\n"},
                      StuffingCase{"many", dotted_lines(), dotted_lines()}),
    [](const ::testing::TestParamInfo<StuffingCase>& info) { return std::string(info.param.name); });

TEST(Session, PipelinesFiveHundredRecipientsInOneWrite)
{
    TestServer server({"--tls", "none", "--pipelining"});
    ASSERT_FALSE(server.Port().empty());
    std::vector<std::string> trace; // outlives the session, whose end is traced too
    SmtpSession session;
    session.SetTrace([&](const std::string& line) { trace.push_back(line); });
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    EXPECT_TRUE(session.Extensions().pipelining);
    std::vector<std::string> to;
    for (int i = 0; i < 500; ++i)
        to.push_back("r" + std::to_string(i) + "@example.org");
    const std::string message = "Subject: many\r\n\r\nhi\r\n";
    StringSource source(message);
    const SessionResult r = session.Send(envelope_to(to), source);
    ASSERT_TRUE(r.ok()) << r.failure.reply;
    ASSERT_EQ(r.recipients.size(), 500u);
    for (const RecipientResult& rr : r.recipients)
        EXPECT_EQ(rr.code, 250) << rr.address;
    EXPECT_EQ(server.Received(1), message);
    EXPECT_EQ(count_prefix(server.Commands(), "RCPT TO:<r"), 500u);
    // Every command of the group was written before the first reply was read.
    const auto firstReply = std::find_if(trace.begin(), trace.end(), [](const std::string& l) {
        return l.rfind("< 250", 0) == 0 && l.find("OK") != std::string::npos;
    });
    const auto lastRcpt = std::find(trace.begin(), trace.end(), "> RCPT TO:<r499@example.org>");
    ASSERT_NE(lastRcpt, trace.end());
    EXPECT_LT(lastRcpt - trace.begin(), firstReply - trace.begin());
}

// With and without pipelining: all or none by default, the accepted ones when partial delivery
// is allowed; each recipient's reply is kept.
TEST(Session, RefusedRecipientEndsTheMailUnlessPartialIsAllowed)
{
    for (bool pipelining : {false, true}) {
        std::vector<std::string> options = {"--tls", "none", "--fault", "rcpt-550:bad@example.org"};
        if (pipelining)
            options.push_back("--pipelining");
        TestServer server(options);
        ASSERT_FALSE(server.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(plain_account(server)).ok());
        const std::string message = "Subject: x\r\n\r\nbody\r\n";
        StringSource first(message);
        SessionResult r = session.Send(envelope_to({"good@example.org", "bad@example.org", "c@example.org"}), first);
        EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
        EXPECT_EQ(r.failure.smtpCode, 550);
        EXPECT_EQ(r.failure.command, "RCPT TO:<bad@example.org>");
        EXPECT_NE(r.failure.reply.find("Recipient address rejected"), std::string::npos) << r.failure.reply;
        ASSERT_EQ(r.recipients.size(), 3u);
        EXPECT_EQ(r.recipients[0].code, 250);
        EXPECT_EQ(r.recipients[1].code, 550);
        EXPECT_EQ(r.recipients[2].code, pipelining ? 250 : 0); // one by one, the round ends there
        EXPECT_EQ(count_prefix(server.Commands(), "DATA"), 0u);

        SmtpEnvelope partial = envelope_to({"good@example.org", "bad@example.org", "c@example.org"});
        partial.allowPartial = true;
        StringSource second(message);
        r = session.Send(partial, second);
        ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply;
        EXPECT_EQ(r.recipients[1].code, 550);
        EXPECT_EQ(r.recipients[2].code, 250);
        EXPECT_NE(server.Envelope(1).find("\"rcpt_tos\": [\n  \"good@example.org\",\n  \"c@example.org\"\n ]"),
                  std::string::npos)
            << server.Envelope(1);
        EXPECT_EQ(count_prefix(server.Commands(), "RSET"), 1u);
    }
}

// With one recipient DATA ends the pipelined group (its answer cannot depend on a choice of
// ours): a refused recipient is still what the result names, and the server keeps nothing.
TEST(Session, DataInTheGroupOfASoleRecipient)
{
    TestServer server({"--tls", "none", "--pipelining", "--fault", "rcpt-550:bad@example.org"});
    ASSERT_FALSE(server.Port().empty());
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    StringSource refused(message);
    SessionResult r = session.Send(envelope_to({"bad@example.org"}), refused);
    EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
    EXPECT_EQ(r.failure.command, "RCPT TO:<bad@example.org>");
    EXPECT_EQ(r.failure.smtpCode, 550);
    EXPECT_EQ(server.Received(1), "");
    StringSource accepted(message);
    r = session.Send(envelope_to({"good@example.org"}), accepted);
    ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply;
    EXPECT_EQ(server.Received(1), message);
    const std::vector<std::string> commands = server.Commands();
    EXPECT_EQ(count_prefix(commands, "DATA"), 2u);
    EXPECT_EQ(count_prefix(commands, "EHLO"), 1u);
}

TEST(Session, AnnouncesTheSizeAndTakesTheRefusalOfTooMuch)
{
    TestServer server({"--tls", "none", "--size-limit", "1000"});
    ASSERT_FALSE(server.Port().empty());
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    EXPECT_TRUE(session.Extensions().size);
    EXPECT_EQ(session.Extensions().sizeLimit, 1000u);
    const std::string small(500, 'x'), big = lines_of(5000, 'x');
    StringSource fits(small);
    ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), fits).ok());
    EXPECT_NE(server.Envelope(1).find("SIZE=500"), std::string::npos) << server.Envelope(1);
    // Exactly the server's limit is within it (RFC 1870: the limit is the largest size taken).
    const std::string exact = lines_of(74 * 13, 'e') + std::string(36, 'e') + "\r\n";
    StringSource atLimit(exact);
    const SessionResult same = session.Send(envelope_to({"b@example.com"}), atLimit);
    ASSERT_TRUE(same.ok()) << same.failure.command << " " << same.failure.reply;
    EXPECT_EQ(server.Received(2), exact);
    EXPECT_NE(server.Envelope(2).find("SIZE=1000"), std::string::npos) << server.Envelope(2);
    StringSource tooBig(big);
    const SessionResult r = session.Send(envelope_to({"b@example.com"}), tooBig);
    EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
    EXPECT_EQ(r.failure.smtpCode, 552);
    EXPECT_EQ(r.failure.command, "MAIL FROM:<a@example.com> SIZE=5000");
    EXPECT_EQ(server.Received(3), "");
    // 8-bit bytes ask for BODY=8BITMIME, which the server offers (RFC 6152); 7-bit ones do not.
    const std::string eight = "Subject: x\r\n\r\ncaf\xC3\xA9\r\n";
    StringSource eightBit(eight);
    ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), eightBit).ok());
    EXPECT_NE(server.Envelope(3).find("\"BODY=8BITMIME\""), std::string::npos) << server.Envelope(3);
    EXPECT_EQ(server.Envelope(1).find("BODY="), std::string::npos) << server.Envelope(1);
    EXPECT_EQ(server.Received(3), eight);
}

// SIZE= is the size in wire form, the line ends as sent (RFC 1870); a line longer than 998 octets
// is refused before MAIL, whatever its line end, and one of 998 goes.
TEST(Session, SizeIsThatOfTheWireFormAndALineTooLongIsNeverSent)
{
    TestServer server({"--tls", "none", "--size-limit", "100000"});
    ASSERT_FALSE(server.Port().empty());
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    struct Row {
        const char* name;
        std::string message;
        const char* size; // SIZE= as announced; nullptr: refused, nothing sent
    } rows[] = {
        {"bare_lf_and_cr", "a\nb\rc\r\n", "SIZE=9"},
        {"cr_at_the_end", "a\r", "SIZE=3"},
        {"stuffed_dots_not_counted", ".\r\n..\r\n", "SIZE=7"},
        {"998_octets", std::string(998, 'l') + "\r\n", "SIZE=1000"},
        {"999_octets", "ok\r\n" + std::string(999, 'l') + "\r\n", nullptr},
        {"999_octets_bare_lf", "ok\n" + std::string(999, 'l') + "\n", nullptr},
        {"999_octets_no_end", "\r\n" + std::string(999, 'l'), nullptr},
    };
    int sent = 0;
    for (const Row& row : rows) {
        for (std::size_t step : {std::size_t(1), std::size_t(1) << 20}) {
            ChunkedSource source(row.message, step);
            const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
            const std::vector<std::string> commands = server.Commands();
            if (!row.size) {
                EXPECT_EQ(r.failure.cause, FailureCause::LineTooLong) << row.name;
                EXPECT_EQ(r.failure.kind, FailureKind::Local) << row.name;
                EXPECT_NE(r.failure.detail.find("line 2 of the message"), std::string::npos) << r.failure.detail;
                EXPECT_EQ(count_prefix(commands, "MAIL FROM:"), static_cast<std::size_t>(sent)) << row.name;
                EXPECT_TRUE(session.IsOpen()) << row.name;
                continue;
            }
            ASSERT_TRUE(r.ok()) << row.name << ": " << r.failure.detail;
            ++sent;
            EXPECT_NE(server.Envelope(sent).find(row.size), std::string::npos) << row.name << " " << server.Envelope(sent);
        }
    }
}

// BODY=8BITMIME (RFC 6152) only for a body with 8-bit bytes (8-bit header text is SMTPUTF8's
// matter), and only to a server that announces 8BITMIME; the same for a message in one string and
// one planned in pieces (the blank line in a piece of its own).
TEST(Session, EightBitMimeOnlyForAnEightBitBodyWhereAnnounced)
{
    const struct {
        const char* header;
        const char* body;
        bool announced;
        bool asked;
    } rows[] = {
        {"Subject: x\r\n", "caf\xC3\xA9\r\n", true, true},
        {"Subject: caf\xC3\xA9\r\n", "plain\r\n", true, false},
        {"Subject: x\r\n", "plain\r\n", true, false},
        {"Subject: x\r\n", "caf\xC3\xA9\r\n", false, false},
    };
    for (const bool announced : {true, false}) {
        std::vector<std::string> options = {"--tls", "none"};
        if (!announced)
            options.push_back("--no-8bitmime");
        TestServer server(options);
        ASSERT_FALSE(server.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(plain_account(server)).ok());
        EXPECT_EQ(session.Extensions().eightBitMime, announced);
        int n = 0;
        for (const auto& row : rows) {
            if (row.announced != announced)
                continue;
            const std::string message = std::string(row.header) + "\r\n" + row.body;
            for (const bool planned : {false, true}) {
                SCOPED_TRACE(message + (planned ? " (planned)" : ""));
                MessagePlan plan;
                plan.SetLimit(1 << 20);
                ASSERT_TRUE(plan.AddText(row.header) && plan.AddText("\r\n") && plan.AddText(row.body));
                PlanSource pieces(plan);
                StringSource whole(message);
                MessageSource& source = planned ? static_cast<MessageSource&>(pieces) : whole;
                ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), source).ok());
                EXPECT_EQ(server.Received(++n), message);
                EXPECT_EQ(server.Envelope(n).find("BODY=8BITMIME") != std::string::npos, row.asked)
                    << server.Envelope(n);
            }
        }
    }
}

// What the server announced before STARTTLS is forgotten (RFC 3207 section 4.2): this one offers
// PIPELINING, DSN and SIZE 100 in plain text only, so after TLS none of them is used (a MAIL with
// SIZE= or RET= would be refused, a message over 100 octets not sent).
TEST(Session, ExtensionsOfThePlainTextEhloAreForgottenAfterStartTls)
{
    ASSERT_FALSE(cert_dir().empty());
    TestServer server({"--tls", "starttls", "--cert", cert_dir() + "/server.pem", "--key", cert_dir() + "/server.key",
                       "--fault", "pre-tls-extensions"});
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = plain_account(server);
    account.tls = TlsChoice::StartTls;
    account.caFile = cert_dir() + "/ca.pem";
    SmtpSession session;
    ASSERT_TRUE(session.Open(account).ok());
    EXPECT_FALSE(session.Extensions().pipelining);
    EXPECT_FALSE(session.Extensions().dsn);
    EXPECT_FALSE(session.Extensions().size);
    EXPECT_EQ(session.Extensions().sizeLimit, 0u);
    SmtpEnvelope envelope = envelope_to({"b@example.com"});
    envelope.dsn = DsnRequest{"", "FULL", ""};
    const std::string message = "Subject: x\r\n\r\n" + lines_of(740, 'b');
    StringSource source(message);
    const SessionResult r = session.Send(envelope, source);
    ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply;
    EXPECT_EQ(server.Received(1), message);
    EXPECT_EQ(count_prefix(server.Commands(), "MAIL FROM:<a@example.com>"), 1u);
    EXPECT_EQ(count_prefix(server.Commands(), "MAIL FROM:<a@example.com> "), 0u) << "no parameters";
}

// A server that refuses the only recipient and still answers the pipelined DATA with 354: the
// connection is dropped without a byte of the message, and the next mail goes whole (on a new
// connection).
TEST(Session, RefusedEnvelopeThatGets354SendsNoDataAndHarmsNoLaterMail)
{
    TestServer server({"--tls", "none", "--pipelining", "--fault", "rcpt-550-then-354:bad@example.org"});
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = plain_account(server);
    account.timeout = 3;
    SmtpSession session;
    ASSERT_TRUE(session.Open(account).ok());
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    StringSource refused(message);
    SessionResult r = session.Send(envelope_to({"bad@example.org"}), refused);
    EXPECT_EQ(r.failure.cause, FailureCause::Refused);
    EXPECT_EQ(r.failure.command, "RCPT TO:<bad@example.org>");
    EXPECT_EQ(r.failure.smtpCode, 550);
    EXPECT_FALSE(session.IsOpen());
    ASSERT_TRUE(session.Open(account).ok());
    StringSource next(message);
    r = session.Send(envelope_to({"good@example.org"}), next);
    ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply << " " << r.failure.detail;
    EXPECT_EQ(server.Received(1), message);
    EXPECT_EQ(server.Received(2), "");
    EXPECT_NE(server.Envelope(1).find("good@example.org"), std::string::npos) << server.Envelope(1);
}

// The timeout bounds a stall, not the upload: a server that reads slowly but steadily takes a
// message whose upload lasts twice the timeout.
TEST(Session, ASlowButSteadyReaderTakesTheMessageBeyondTheTimeout)
{
    TestServer server({"--tls", "none", "--fault", "slow-reader"});
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = plain_account(server);
    account.timeout = 3;
    SmtpSession session;
    ASSERT_TRUE(session.Open(account).ok());
    const std::string message = lines_of(74 * 230000, 's'); // 16 MiB: some 8 s at the server's pace
    StringSource source(message);
    const auto start = std::chrono::steady_clock::now();
    const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply << " " << r.failure.detail;
    EXPECT_GT(took, std::chrono::seconds(account.timeout)) << "the upload must outlast the timeout";
    EXPECT_TRUE(server.Received(1) == message); // (a diff of 12 MiB would take long)
}

// RFC 3461 section 4: '+', '=' and the bytes outside 33..126 as "+XX", every other byte as it is.
TEST(Dsn, XtextEncodesPlusEqualsAndBytesOutsidePrintableAscii)
{
    const std::pair<std::string, std::string> rows[] = {
        {"qid.123", "qid.123"},
        {"a+b=c", "a+2Bb+3Dc"},
        {"<id@host>!~", "<id@host>!~"},
        {std::string("sp ace\t\r\n\x7F\x80\xFF\0", 13), "sp+20ace+09+0D+0A+7F+80+FF+00"},
        {"", ""},
    };
    for (const auto& [text, encoded] : rows)
        EXPECT_EQ(xtext(text), encoded) << text;
}

// RFC 3461: RET and ENVID on MAIL, NOTIFY on each RCPT, only where the server announces DSN;
// otherwise none of them, one trace line saying so, and the mail goes all the same.
TEST(Session, DsnParametersOnlyWhereTheServerAnnouncesDsn)
{
    const struct {
        std::vector<std::string> options;
        bool announced;
    } rows[] = {{{"--tls", "none", "--dsn"}, true},
                {{"--tls", "none", "--dsn", "--pipelining"}, true},
                {{"--tls", "none", "--pipelining"}, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options.back());
        TestServer server(row.options);
        ASSERT_FALSE(server.Port().empty());
        std::vector<std::string> trace;
        SmtpSession session;
        session.SetTrace([&trace](const std::string& line) { trace.push_back(line); });
        ASSERT_TRUE(session.Open(plain_account(server)).ok());
        EXPECT_EQ(session.Extensions().dsn, row.announced);
        SmtpEnvelope envelope = envelope_to({"b@example.com", "c@example.com"});
        envelope.dsn = DsnRequest{"SUCCESS,FAILURE", "FULL", xtext("id+1=2")};
        const std::string message = "Subject: x\r\n\r\nbody\r\n";
        StringSource source(message);
        const SessionResult r = session.Send(envelope, source);
        ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply;
        EXPECT_EQ(server.Received(1), message);
        std::vector<std::string> sent;
        for (const std::string& c : server.Commands())
            if (c.rfind("MAIL ", 0) == 0 || c.rfind("RCPT ", 0) == 0)
                sent.push_back(c);
        const std::vector<std::string> expected =
            row.announced ? std::vector<std::string>{"MAIL FROM:<a@example.com> RET=FULL ENVID=id+2B1+3D2",
                                                     "RCPT TO:<b@example.com> NOTIFY=SUCCESS,FAILURE",
                                                     "RCPT TO:<c@example.com> NOTIFY=SUCCESS,FAILURE"}
                          : std::vector<std::string>{"MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>",
                                                     "RCPT TO:<c@example.com>"};
        EXPECT_EQ(sent, expected);
        const std::string note = "* the server does not announce DSN: NOTIFY, RET and ENVID are not sent";
        EXPECT_EQ(std::count(trace.begin(), trace.end(), note), row.announced ? 0 : 1);
    }
}

// Mails on one connection: RSET between them, one EHLO; a server that closes the connection after
// each mail gets a fresh one for the next.
TEST(Session, ManyMailsOnOneConnectionAndAFreshOneWhenClosed)
{
    for (const char* perConnection : {"", "1"}) {
        std::vector<std::string> options = {"--tls", "none", "--pipelining"};
        if (*perConnection)
            options.insert(options.end(), {"--messages-per-connection", perConnection});
        TestServer server(options);
        ASSERT_FALSE(server.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(plain_account(server)).ok());
        for (int i = 1; i <= 5; ++i) {
            const std::string message = "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n";
            StringSource source(message);
            const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
            ASSERT_TRUE(r.ok()) << i << " " << r.failure.command << " " << r.failure.reply << " " << r.failure.detail;
            ASSERT_TRUE(session.Open(plain_account(server)).ok()); // the same account: nothing to do
            EXPECT_EQ(server.Received(i), message);
        }
        session.Close();
        const std::vector<std::string> commands = server.Commands();
        EXPECT_EQ(count_prefix(commands, "EHLO"), *perConnection ? 5u : 1u);
        EXPECT_EQ(count_prefix(commands, "RSET"), *perConnection ? 0u : 4u);
        EXPECT_EQ(count_prefix(commands, "QUIT"), *perConnection ? 0u : 1u);
    }
}

// The last mail of a connection: where the server pipelines, QUIT goes in the same write as the end
// of data (the server holds its answer until QUIT's bytes have come, and says so), the answer to the
// end of data alone decides, and the connection is released. Without PIPELINING, or with more mail
// to come, QUIT waits for the answer as before.
TEST(Session, QuitGoesWithTheEndOfDataOfTheLastMail)
{
    ASSERT_FALSE(cert_dir().empty());
    struct Row {
        const char* tls;
        bool pipelining, last;
        const char* fault;
        bool quitWithData;
        FailureKind kind; // None: delivered
        long code;
    } rows[] = {
        {"none", true, true, "", true, FailureKind::None, 250},
        {"starttls", true, true, "", true, FailureKind::None, 250},
        {"none", true, true, "data-554", true, FailureKind::Permanent, 554},
        {"none", true, true, "data-451", true, FailureKind::Temporary, 451},
        {"none", false, true, "", false, FailureKind::None, 250},
        {"none", true, false, "", false, FailureKind::None, 250},
    };
    const std::string message = "Subject: last\r\n\r\n" + lines_of(74 * 3000, 'l');
    for (const Row& row : rows) {
        const std::string what = std::string(row.tls) + (row.pipelining ? " pipelining" : "") +
                                 (row.last ? " last " : " ") + row.fault;
        std::vector<std::string> options = {"--tls", row.tls, "--await-quit", "--cert", cert_dir() + "/server.pem",
                                            "--key", cert_dir() + "/server.key"};
        if (row.pipelining)
            options.push_back("--pipelining");
        if (*row.fault)
            options.insert(options.end(), {"--fault", row.fault});
        TestServer server(options);
        ASSERT_FALSE(server.Port().empty());
        SmtpAccount account = plain_account(server);
        if (std::string(row.tls) == "starttls") {
            account.tls = TlsChoice::StartTls;
            account.caFile = cert_dir() + "/ca.pem";
        }
        SmtpSession session;
        ASSERT_TRUE(session.Open(account).ok()) << what;
        SmtpEnvelope envelope = envelope_to({"b@example.com"});
        envelope.lastOnConnection = row.last;
        StringSource source(message);
        const SessionResult r = session.Send(envelope, source);
        EXPECT_EQ(r.failure.kind, row.kind) << what << " " << r.failure.detail;
        EXPECT_EQ(r.failure.smtpCode, row.code) << what;
        EXPECT_EQ(session.IsOpen(), !row.quitWithData) << what;
        EXPECT_EQ(session.TakenReply().empty(), row.kind != FailureKind::None) << what;
        EXPECT_EQ(server.Received(1), row.kind == FailureKind::None ? message : "") << what;
        if (row.quitWithData) { // a next mail goes on a fresh connection
            ASSERT_TRUE(session.Open(account).ok()) << what;
            StringSource again(message);
            EXPECT_EQ(session.Send(envelope, again).failure.kind, row.kind) << what;
        }
        session.Close();
        const std::vector<std::string> commands = server.Commands();
        EXPECT_EQ(count_prefix(commands, "* QUIT came with the end of data"), row.quitWithData ? 2u : 0u) << what;
        EXPECT_EQ(count_prefix(commands, "QUIT"), row.quitWithData ? 2u : 1u) << what;
        EXPECT_EQ(count_prefix(commands, "EHLO"), (row.quitWithData ? 2u : 1u) * (*row.tls == 's' ? 2u : 1u)) << what;
    }
}

// The server may answer the end of data as soon as it has it, while QUIT's bytes of the same write
// are still going out: that answer is the one to the end of data, not a reply out of turn.
TEST(Session, AnswerToTheEndOfDataBeforeQuitIsOutIsNoReplyOutOfTurn)
{
    TestServer server({"--tls", "none", "--pipelining"});
    ASSERT_FALSE(server.Port().empty());
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    SmtpEnvelope envelope = envelope_to({"b@example.com"});
    envelope.lastOnConnection = true;
    const std::string message = "Subject: early answer\r\n\r\nbody\r\n";
    StringSource source(message);
    g_endOfDataSeam = [](int socket) { // the answer is there before QUIT goes on
        pollfd p{socket, POLLIN, 0};
        ::poll(&p, 1, 5000);
    };
    const SessionResult r = session.Send(envelope, source);
    g_endOfDataSeam = nullptr;
    EXPECT_TRUE(r.ok()) << r.failure.detail;
    EXPECT_EQ(r.failure.smtpCode, 250);
    EXPECT_FALSE(session.TakenReply().empty());
    EXPECT_EQ(server.Received(1), message);
    session.Close();
    EXPECT_EQ(count_prefix(server.Commands(), "QUIT"), 1u);
}

// A source that fails, or gives more or fewer bytes than it announced, ends the transfer without
// the final CRLF.CRLF: the server keeps nothing, and the next mail goes on a fresh connection.
TEST(Session, SourceThatFailsOrChangesSizeLeavesNothingAtTheServer)
{
    TestServer server({"--tls", "none", "--size-limit", "100000000"});
    ASSERT_FALSE(server.Port().empty());
    // Over 4 MiB: read directly, and a chunk ahead on a thread of its own.
    const std::string message = lines_of(74 * 60000, 'm');
    struct Row {
        const char* name;
        std::uint64_t announced;
        std::size_t failAt;
    } rows[] = {{"fails", 0, 1 << 20}, {"shrinks", message.size() + 10, 0}, {"grows", message.size() - 10, 0}};
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    for (const bool ahead : {false, true}) {
        for (const Row& row : rows) {
            ChunkedSource source(message, 256 * 1024);
            source.m_size = row.announced;
            source.m_failAt = row.failAt;
            source.m_twoChunks = ahead;
            const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
            EXPECT_EQ(r.failure.kind, FailureKind::Local) << row.name << ahead;
            EXPECT_EQ(r.failure.detail.empty(), false) << row.name << ahead;
            EXPECT_FALSE(session.IsOpen()) << row.name << ahead;
            ASSERT_TRUE(session.Open(plain_account(server)).ok()) << row.name;
        }
    }
    StringSource whole(message);
    ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), whole).ok());
    ChunkedSource ahead(message, 300 * 1000);
    ahead.m_twoChunks = true;
    ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), ahead).ok());
    EXPECT_EQ(server.Received(1), message); // the first message kept is the whole one
    EXPECT_EQ(server.Received(2), message);
    EXPECT_EQ(server.Received(3), "");
}

// A plan's binary form (BODY=BINARYMIME): a raw piece goes as its file's bytes, more than a read
// block of them, and its choice piece as its binary text, in a size the plan knew beforehand; the
// file must still be the one added, with its size, as for the Base64 form: one that grew, shrank
// or was replaced fails the source, and the server keeps nothing.
TEST(Session, BinaryFormOfAPlanIsItsFilesBytesCheckedAsTheBase64FormIs)
{
    TestServer server({"--tls", "none", "--chunking", "--pipelining", "--binarymime"});
    ASSERT_FALSE(server.Port().empty());
    const std::string path = server.Dir() + "/blob.bin", other = server.Dir() + "/other.bin";
    std::string blob(3 << 20, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>(i * 7 + i / 4096); // NUL, CR, LF and every other byte
    const std::pair<std::string, const char*> rows[] = {
        {"as added", ""}, {"grew", "it grew"}, {"shrank", "it shrank"}, {"replaced", "it was replaced"}};
    SmtpSession session;
    ASSERT_TRUE(session.Open(plain_account(server)).ok());
    ASSERT_TRUE(session.Extensions().binaryMime);
    int kept = 0;
    for (const auto& [row, fragment] : rows) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(write_file(path, blob) && write_file(other, blob));
        MessagePlan plan;
        std::string error;
        ASSERT_TRUE(plan.AddText("Subject: blob\r\nContent-Type: application/octet-stream") &&
                    plan.AddChoice("\r\nContent-Transfer-Encoding: base64", "\r\nContent-Transfer-Encoding: binary") &&
                    plan.AddText("\r\n\r\n"));
        ASSERT_EQ(plan.AddFile(path, measure_file(path, geteuid()), error, true), MessagePlan::Added::Yes) << error;
        ASSERT_TRUE(plan.AddText("\r\n"));
        const std::string binary = "Subject: blob\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Transfer-Encoding: binary\r\n\r\n" + blob + "\r\n";
        EXPECT_EQ(plan.Size(true), binary.size());
        if (row == "grew" || row == "shrank") {
            ASSERT_TRUE(write_file(path, row == "grew" ? blob + "x" : blob.substr(1)));
        } else if (row == "replaced") {
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
        PlanSource source(plan);
        ASSERT_TRUE(source.UseBinaryForm(true));
        const SessionResult r = session.Send(envelope_to({"b@example.com"}), source, binary_size(source.Size()));
        if (row == "as added") {
            ASSERT_TRUE(r.ok()) << r.failure.detail;
            EXPECT_TRUE(server.Received(++kept) == binary);
            continue;
        }
        EXPECT_EQ(r.failure.cause, FailureCause::SourceFailed);
        EXPECT_NE(r.failure.detail.find(fragment), std::string::npos) << r.failure.detail;
        EXPECT_EQ(source.FailedPart(), path);
        if (!session.IsOpen()) {
            ASSERT_TRUE(session.Open(plain_account(server)).ok());
        }
    }
    EXPECT_EQ(server.Received(kept + 1), "");
}

// Certificates made for the run, once for all tests here.
const std::string& cert_dir() { return qelmail_test::test_certs(); }

// STARTTLS and implicit TLS, each verified against the run's CA, with a login; the trace shows the
// dialogue with the credentials redacted.
TEST(Session, TlsWithVerificationAndALoginThatTheTraceNeverShows)
{
    ASSERT_FALSE(cert_dir().empty());
    for (TlsChoice tls : {TlsChoice::StartTls, TlsChoice::Implicit}) {
        const bool start = tls == TlsChoice::StartTls;
        TestServer server({"--tls", start ? "starttls" : "implicit", "--cert", cert_dir() + "/server.pem", "--key",
                           cert_dir() + "/server.key", "--auth", "alice@example.com:s3cret-Pa55", "--pipelining"});
        ASSERT_FALSE(server.Port().empty());
        SmtpAccount account = plain_account(server);
        account.tls = tls;
        account.caFile = cert_dir() + "/ca.pem";
        account.userName = "alice@example.com";
        account.password = "s3cret-Pa55";
        std::string trace;
        SmtpSession session;
        session.SetTrace([&](const std::string& line) { trace += line + "\n"; });
        const SessionResult opened = session.Open(account);
        ASSERT_TRUE(opened.ok()) << opened.failure.detail;
        const std::string message = "Subject: tls\r\n\r\n.leading dot\r\n" + lines_of(74 * 2700, 'z');
        StringSource source(message);
        const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
        ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply;
        session.Close();
        EXPECT_EQ(server.Received(1), message);
        EXPECT_NE(server.Envelope(1).find("\"tls\": true"), std::string::npos);
        EXPECT_NE(server.Envelope(1).find("\"auth_user\": \"alice@example.com\""), std::string::npos);
        EXPECT_EQ(trace.find("> STARTTLS") != std::string::npos, start) << trace;
        EXPECT_NE(trace.find("> AUTH PLAIN\n< 334 \n> <redacted>\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("> MAIL FROM:<a@example.com>"), std::string::npos) << trace;
        EXPECT_NE(trace.find("> QUIT"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("czNjcmV0"), std::string::npos) << trace; // no Base64 of the credentials
        EXPECT_EQ(trace.find("leading dot"), std::string::npos) << trace; // message data never shown
    }
}

TEST(Session, CertificateForAnotherHostIsRefusedBeforeAnyLogin)
{
    ASSERT_FALSE(cert_dir().empty());
    TestServer server({"--tls", "starttls", "--cert", cert_dir() + "/wronghost.pem", "--key",
                       cert_dir() + "/wronghost.key", "--auth", "alice@example.com:pw"});
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = plain_account(server);
    account.tls = TlsChoice::StartTls;
    account.caFile = cert_dir() + "/ca.pem";
    account.userName = "alice@example.com";
    account.password = "pw";
    SmtpSession session;
    const SessionResult r = session.Open(account);
    EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
    EXPECT_EQ(r.failure.curlCode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(session.IsOpen());
    EXPECT_EQ(count_prefix(server.Commands(), "AUTH"), 0u);
}

// A server with TLS and no AUTH in its EHLO reply: libcurl would skip the login. With a login given
// the connection ends with QUIT before MAIL; without one the same server takes the mail.
TEST(Session, LoginToAServerWithoutAuthEndsBeforeMail)
{
    ASSERT_FALSE(cert_dir().empty());
    TestServer server({"--tls", "starttls", "--cert", cert_dir() + "/server.pem", "--key", cert_dir() + "/server.key"});
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = plain_account(server);
    account.tls = TlsChoice::StartTls;
    account.caFile = cert_dir() + "/ca.pem";
    for (const bool login : {true, false}) {
        account.userName = login ? "alice@example.com" : "";
        account.password = login ? "pw" : "";
        SmtpSession session;
        const SessionResult r = session.Open(account);
        EXPECT_EQ(r.ok(), !login) << r.failure.detail;
        EXPECT_EQ(r.failure.cause, login ? FailureCause::NoAuthOffered : FailureCause::None);
        EXPECT_EQ(session.IsOpen(), !login);
        if (login) {
            EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
            EXPECT_EQ(r.failure.smtpCode, 0);
            EXPECT_EQ(count_prefix(server.Commands(), "QUIT"), 1u);
            continue;
        }
        const std::string message = "Subject: x\r\n\r\nno login\r\n";
        StringSource source(message);
        EXPECT_TRUE(session.Send(envelope_to({"b@example.com"}), source).ok());
    }
    EXPECT_EQ(count_prefix(server.Commands(), "AUTH"), 0u);
    EXPECT_EQ(count_prefix(server.Commands(), "MAIL"), 1u); // the one without a login
    EXPECT_EQ(server.Received(1), "Subject: x\r\n\r\nno login\r\n");
}

SmtpAccount tls_account(const TestServer& server, TlsChoice tls, const std::string& password)
{
    SmtpAccount account = plain_account(server);
    account.tls = tls;
    account.caFile = cert_dir() + "/ca.pem";
    account.userName = "alice@example.com";
    account.password = password;
    return account;
}

std::vector<std::string> tls_server_options(TlsChoice tls, std::vector<std::string> more = {})
{
    std::vector<std::string> options = {"--tls", tls == TlsChoice::StartTls ? "starttls" : "implicit", "--cert",
                                        cert_dir() + "/server.pem", "--key", cert_dir() + "/server.key", "--auth",
                                        "alice@example.com:right"};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// The pin is part of a connection's identity: an account that pins another key never reuses the
// open connection, whose key was never checked against it. A wrong pin names the server's key,
// which pinned works; then a send with another pin connects anew, and that connection fails.
TEST(Session, AChangedPinIsCheckedOnANewConnection)
{
    ASSERT_FALSE(cert_dir().empty());
    TestServer server(tls_server_options(TlsChoice::StartTls));
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = tls_account(server, TlsChoice::StartTls, "right");
    account.connect.tlsPin = "sha256//" + std::string(43, 'A') + "=";
    SmtpSession session;
    SessionResult r = session.Open(account);
    ASSERT_EQ(r.failure.cause, FailureCause::PinMismatch);
    const std::string serverPin = r.failure.detail;
    ASSERT_EQ(serverPin.rfind("sha256//", 0), 0u) << serverPin;
    const std::string wrongPin = account.connect.tlsPin;
    struct Row {
        std::string pin;
        FailureCause cause;
    } rows[] = {{serverPin, FailureCause::None}, {serverPin, FailureCause::None}, {wrongPin, FailureCause::PinMismatch},
                {serverPin, FailureCause::None}};
    const std::string message = "Subject: pin\r\n\r\nhi\r\n";
    for (const Row& row : rows) {
        account.connect.tlsPin = row.pin;
        r = session.Open(account);
        if (r.ok()) {
            StringSource source(message);
            r = session.Send(envelope_to({"b@example.com"}), source);
        }
        EXPECT_EQ(r.failure.cause, row.cause) << row.pin;
    }
    // The first connection failed its pin; the next carried two mails; the wrong pin got one of
    // its own (refused), and the right one again a fresh one.
    EXPECT_EQ(count_prefix(server.Commands(), "STARTTLS"), 4u);
    EXPECT_EQ(count_prefix(server.Commands(), "MAIL FROM:"), 3u);
}

// A refused login, with either TLS mode, ends with QUIT as an ordinary exchange (the server reads
// it and answers 221); the refusal it answered stays what the result says, with the server's
// reply and the mechanisms it offers.
TEST(Session, RefusedLoginEndsWithQuitAndKeepsTheRefusal)
{
    ASSERT_FALSE(cert_dir().empty());
    for (TlsChoice tls : {TlsChoice::StartTls, TlsChoice::Implicit}) {
        SCOPED_TRACE(tls == TlsChoice::StartTls ? "STARTTLS" : "implicit TLS");
        TestServer server(tls_server_options(tls));
        ASSERT_FALSE(server.Port().empty());
        std::string trace;
        SmtpSession session;
        session.SetTrace([&](const std::string& line) { trace += line + "\n"; });
        const SessionResult r = session.Open(tls_account(server, tls, "wrong"));
        EXPECT_EQ(r.failure.cause, FailureCause::LoginRefused);
        EXPECT_EQ(r.failure.kind, FailureKind::LoginRefused);
        EXPECT_EQ(r.failure.stage, SmtpStage::Auth);
        EXPECT_EQ(r.failure.curlCode, CURLE_LOGIN_DENIED);
        EXPECT_EQ(r.failure.smtpCode, 535);
        EXPECT_EQ(r.failure.command, "AUTH PLAIN");
        EXPECT_EQ(r.failure.reply.rfind("535 ", 0), 0u) << r.failure.reply;
        EXPECT_NE(r.failure.authOffer.find("LOGIN"), std::string::npos) << r.failure.authOffer;
        EXPECT_FALSE(session.IsOpen());
        const std::vector<std::string> commands = server.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), "QUIT");
        EXPECT_EQ(count_prefix(commands, "AUTH PLAIN"), 1u);
        EXPECT_NE(trace.find("> QUIT\n< 221"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("wrong"), std::string::npos) << trace;
    }
}

// The mechanism: the caller's when the server offers it, else chosen from the offer for the
// secret given; a login the offer has nothing for sends no AUTH at all.
TEST(Auth, MechanismChosenFromTheOfferOrAskedFor)
{
    const struct {
        const char* offer;
        const char* asked;
        bool token;
        const char* chosen;
        bool canBind = false; // the connection has a TLS channel binding
    } rows[] = {
        {"LOGIN PLAIN", "", false, "PLAIN"},
        {"PLAIN SCRAM-SHA-1 SCRAM-SHA-256", "", false, "SCRAM-SHA-256"},
        {"PLAIN LOGIN SCRAM-SHA-1", "", false, "SCRAM-SHA-1"},
        {"SCRAM-SHA-256 SCRAM-SHA-256-PLUS", "", false, "SCRAM-SHA-256"}, // no binding to offer
        {"SCRAM-SHA-256 SCRAM-SHA-1-PLUS", "", false, "SCRAM-SHA-1-PLUS", true},
        {"NTLM CRAM-MD5", "", false, "CRAM-MD5"},
        {"NTLM", "", false, "NTLM"},
        {"EXTERNAL GSSAPI", "", false, ""}, // they need more than a password: only when asked for
        {"PLAIN EXTERNAL", "external", false, "EXTERNAL"},
        {"PLAIN GSSAPI", "gssapi", false, "GSSAPI"},
        {"SCRAM-SHA-256-PLUS", "scram-sha-256-plus", false, ""}, // asked for, and nothing to bind
        {"SCRAM-SHA-256-PLUS", "scram-sha-256-plus", false, "SCRAM-SHA-256-PLUS", true},
        {"PLAIN", "scram-sha-256", false, ""},
        {"login", "", false, "LOGIN"},
        {"CRAM-MD5 LOGIN", "", false, "LOGIN"},
        {"PLAIN LOGIN XOAUTH2 OAUTHBEARER", "", true, "OAUTHBEARER"},
        {"PLAIN XOAUTH2", "", true, "XOAUTH2"},
        {"PLAIN LOGIN", "", true, ""},       // a token is no password
        {"XOAUTH2", "", false, ""},          // nor the other way round
        {"X-QELMAIL-UNKNOWN", "", false, ""},
        {"", "", false, ""},
        {"PLAIN LOGIN", "login", false, "LOGIN"},
        {"PLAIN", "LOGIN", false, ""},        // asked for and not offered
        {"PLAIN XOAUTH2 OAUTHBEARER", "XOAUTH2", true, "XOAUTH2"},
        {"PLAIN XOAUTH2", "PLAIN", true, ""}, // the mechanism does not fit the secret
    };
    for (const auto& row : rows) {
        SmtpAccount a;
        a.userName = "u";
        (row.token ? a.oauth2Token : a.password) = "secret";
        a.authMechanism = row.asked;
        EXPECT_EQ(choose_mechanism(row.offer, a, row.canBind), row.chosen) << row.offer << " / " << row.asked;
    }
}

// What each mechanism says (RFC 4616, RFC 7628 with the host and port), and how an error report
// of the OAuth ones is answered.
TEST(Auth, ResponsesOfEachMechanism)
{
    SmtpAccount a;
    a.host = "mail.example.com";
    a.port = "587";
    a.userName = "a,b=c@example.com";
    a.password = "pw";
    a.oauth2Token = "tok";
    auto decoded = [&](const std::string& m) {
        std::vector<std::string> out;
        for (const std::string& r : sasl_responses(m, a))
            out.push_back(base64_decode(r));
        return out;
    };
    EXPECT_EQ(decoded("PLAIN"), std::vector<std::string>{std::string("\0a,b=c@example.com\0pw", 21)});
    EXPECT_EQ(decoded("LOGIN"), (std::vector<std::string>{"a,b=c@example.com", "pw"}));
    EXPECT_EQ(decoded("XOAUTH2"), std::vector<std::string>{"user=a,b=c@example.com\x01" "auth=Bearer tok\x01\x01"});
    EXPECT_EQ(decoded("OAUTHBEARER"),
              std::vector<std::string>{"n,a=a=2Cb=3Dc@example.com,\x01host=mail.example.com\x01port=587\x01"
                                       "auth=Bearer tok\x01\x01"});
    EXPECT_EQ(sasl_last_word("OAUTHBEARER"), "AQ==");
    EXPECT_EQ(sasl_last_word("XOAUTH2"), "");
    EXPECT_EQ(sasl_last_word("LOGIN"), "*");
}

// A mechanism the caller asks for is used; one the server does not offer sends no AUTH, and the
// failure keeps the offer; with a token and a server that offers only passwords, likewise.
TEST(Session, AskedMechanismUsedOrRefusedBeforeAnyAuth)
{
    ASSERT_FALSE(cert_dir().empty());
    TestServer server(tls_server_options(TlsChoice::StartTls, {"--oauth2-token", "tok", "--auth-mechanisms",
                                                                "PLAIN,LOGIN,XOAUTH2"}));
    ASSERT_FALSE(server.Port().empty());
    SmtpAccount account = tls_account(server, TlsChoice::StartTls, "right");
    account.authMechanism = "LOGIN";
    SmtpSession session;
    SessionResult r = session.Open(account);
    ASSERT_TRUE(r.ok()) << r.failure.detail << " " << r.failure.reply;
    session.Close();
    account.authMechanism = "OAUTHBEARER";
    account.password.clear();
    account.oauth2Token = "tok";
    r = session.Open(account);
    EXPECT_EQ(r.failure.cause, FailureCause::NoMechanism);
    EXPECT_EQ(r.failure.kind, FailureKind::Permanent);
    EXPECT_NE(r.failure.authOffer.find("XOAUTH2"), std::string::npos) << r.failure.authOffer;
    account.authMechanism.clear(); // chosen from the offer: XOAUTH2
    r = session.Open(account);
    ASSERT_TRUE(r.ok()) << r.failure.detail << " " << r.failure.reply;
    session.Close();
    std::vector<std::string> auth;
    for (const std::string& c : server.Commands())
        if (c.rfind("AUTH", 0) == 0)
            auth.push_back(c);
    EXPECT_EQ(auth, (std::vector<std::string>{"AUTH LOGIN", "AUTH XOAUTH2"}));
}

// The server's verdicts and silences, each with the command it answered, in plain text and under
// STARTTLS (where the message goes through the TLS write buffer).
TEST(Session, RefusalsAndStallsComeBackAsValues)
{
    ASSERT_FALSE(cert_dir().empty());
    struct Row {
        const char* fault;
        FailureKind kind;
        int curlCode;
        long smtpCode;
        const char* command;
    } rows[] = {
        {"data-451", FailureKind::Temporary, CURLE_WEIRD_SERVER_REPLY, 451, "."},
        {"data-554", FailureKind::Permanent, CURLE_WEIRD_SERVER_REPLY, 554, "."},
        {"rcpt-452:b@example.com", FailureKind::Temporary, CURLE_SEND_ERROR, 452, "RCPT TO:<b@example.com>"},
        {"stall-in-data", FailureKind::Temporary, CURLE_OPERATION_TIMEDOUT, 354, "DATA"},
        {"close-in-data", FailureKind::Temporary, 0, 354, "DATA"},
        {"early-250", FailureKind::Temporary, CURLE_WEIRD_SERVER_REPLY, 250, "DATA"}, // a reply out of turn
    };
    const std::string message = lines_of(8 << 20, 'q');
    for (TlsChoice tls : {TlsChoice::None, TlsChoice::StartTls}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.fault) + (tls == TlsChoice::None ? ", plain" : ", STARTTLS"));
            TestServer server(tls == TlsChoice::None ? std::vector<std::string>{"--tls", "none", "--fault", row.fault}
                                                     : tls_server_options(tls, {"--fault", row.fault}));
            ASSERT_FALSE(server.Port().empty());
            SmtpAccount account = tls == TlsChoice::None ? plain_account(server) : tls_account(server, tls, "right");
            account.timeout = 2;
            SmtpSession session;
            ASSERT_TRUE(session.Open(account).ok());
            StringSource source(message);
            const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
            EXPECT_EQ(r.failure.kind, row.kind);
            if (row.curlCode) {
                EXPECT_EQ(r.failure.curlCode, row.curlCode);
            } else { // the server's close is met while writing or while waiting for the reply
                EXPECT_TRUE(r.failure.curlCode == CURLE_SEND_ERROR || r.failure.curlCode == CURLE_RECV_ERROR)
                    << r.failure.curlCode;
            }
            EXPECT_EQ(r.failure.smtpCode, row.smtpCode);
            EXPECT_EQ(r.failure.command, row.command);
            EXPECT_EQ(server.Received(1), "");
        }
    }
}

// The answer to the end of data is awaited 10 minutes at least (here made 3 s), or the timeout when
// that is longer, counted from the last byte written; then the mail waits, and nothing was kept.
TEST(Session, TheEndOfDataIsAwaitedTenMinutesOrTheTimeout)
{
    struct Row {
        long timeout;
        long tenMinutes;
    } rows[] = {{1, 3}, {3, 1}};
    const long saved = g_endOfDataWait;
    for (const Row& row : rows) {
        SCOPED_TRACE("timeout " + std::to_string(row.timeout));
        g_endOfDataWait = row.tenMinutes;
        TestServer server({"--tls", "none", "--fault", "stall-after-dot"});
        ASSERT_FALSE(server.Port().empty());
        SmtpAccount account = plain_account(server);
        account.timeout = row.timeout;
        SmtpSession session;
        ASSERT_TRUE(session.Open(account).ok());
        const std::string message = lines_of(74 * 100, 's');
        StringSource source(message);
        const auto start = std::chrono::steady_clock::now();
        const SessionResult r = session.Send(envelope_to({"b@example.com"}), source);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.failure.cause, FailureCause::Timeout);
        EXPECT_EQ(r.failure.command, ".");
        EXPECT_EQ(r.failure.kind, FailureKind::Temporary);
        EXPECT_GE(waited, 3.0);
        EXPECT_LT(waited, 8.0);
    }
    g_endOfDataWait = saved;
    EXPECT_EQ(end_of_data_wait(60), 600);
    EXPECT_EQ(end_of_data_wait(3600), 3600);
}

// A large message under TLS goes out through the TLS write buffer and arrives byte for byte, its
// stuffed dots undone, over STARTTLS and implicit TLS: to a fast reader in odd chunks (gathered
// pieces and direct writes mixed), and in one piece to a slow but steady reader, whose full socket
// makes OpenSSL stop and resume its records again and again. The slow upload, one SSL_write, lasts
// beyond the timeout: bytes moving within it count as progress.
TEST(Session, LargeMessageOverTlsArrivesExactly)
{
    ASSERT_FALSE(cert_dir().empty());
    const std::string message =
        "Subject: large\r\n\r\n" + dotted_lines() + lines_of(74 * 170000, 'L') + ".\r\n..\r\nlast line\r\n";
    const struct {
        TlsChoice tls;
        bool slow;
    } rows[] = {{TlsChoice::StartTls, false}, {TlsChoice::Implicit, false}, {TlsChoice::StartTls, true},
                {TlsChoice::Implicit, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tls == TlsChoice::StartTls ? "STARTTLS" : "implicit TLS") +
                     (row.slow ? ", slow reader" : ""));
        TestServer server(tls_server_options(row.tls, row.slow ? std::vector<std::string>{"--fault", "slow-reader"}
                                                               : std::vector<std::string>{}));
        ASSERT_FALSE(server.Port().empty());
        SmtpAccount account = tls_account(server, row.tls, "right");
        account.timeout = row.slow ? 2 : 20;
        SmtpSession session;
        ASSERT_TRUE(session.Open(account).ok());
        ChunkedSource chunks(message, 100003);
        StringSource whole(message);
        const auto start = std::chrono::steady_clock::now();
        const SessionResult r =
            session.Send(envelope_to({"b@example.com"}), row.slow ? static_cast<MessageSource&>(whole) : chunks);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.ok()) << r.failure.command << " " << r.failure.reply << " " << r.failure.detail;
        if (row.slow) {
            EXPECT_GT(took, std::chrono::seconds(account.timeout)) << "the upload must outlast the timeout";
        }
        session.Close();
        EXPECT_TRUE(server.Received(1) == message); // (a diff of 12 MiB would take long)
        EXPECT_EQ(server.Received(2), "");
    }
}

// The TLS write buffer takes only a TLS session of libcurl's OpenSSL, and gives its write side back
// exactly: libcurl's one BIO for reading and writing again, the options as they were; the
// connection then goes on through libcurl.
TEST(TlsWriteBuffer, TakesOnlyATlsSessionAndGivesItsWriteSideBackExactly)
{
    ASSERT_FALSE(cert_dir().empty());
    {
        TestServer plain({"--tls", "none"});
        ASSERT_FALSE(plain.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(plain_account(plain)).ok());
        TlsWriteBuffer buffer;
        EXPECT_FALSE(buffer.Take(session.Handle()));
        EXPECT_FALSE(buffer.Active());
    }
    for (TlsChoice tls : {TlsChoice::StartTls, TlsChoice::Implicit}) {
        SCOPED_TRACE(tls == TlsChoice::StartTls ? "STARTTLS" : "implicit TLS");
        TestServer server(tls_server_options(tls));
        ASSERT_FALSE(server.Port().empty());
        SmtpSession session;
        ASSERT_TRUE(session.Open(tls_account(server, tls, "right")).ok());
        curl_tlssessioninfo* info = nullptr;
        ASSERT_EQ(curl_easy_getinfo(session.Handle(), CURLINFO_TLS_SSL_PTR, &info), CURLE_OK);
        ASSERT_TRUE(info && info->backend == CURLSSLBACKEND_OPENSSL && info->internals);
        SSL* ssl = static_cast<SSL*>(info->internals);
        BIO* curlBio = SSL_get_wbio(ssl);
        ASSERT_EQ(SSL_get_rbio(ssl), curlBio);
        const std::uint64_t options = SSL_get_options(ssl);
        {
            TlsWriteBuffer buffer;
            for (int round = 0; round < 2; ++round) { // taken again: the first is given back first
                ASSERT_TRUE(buffer.Take(session.Handle()));
                EXPECT_TRUE(buffer.Active());
                EXPECT_NE(SSL_get_wbio(ssl), curlBio);
                EXPECT_EQ(SSL_get_rbio(ssl), curlBio);
                EXPECT_NE(SSL_get_options(ssl) & SSL_OP_NO_RENEGOTIATION, 0u);
            }
        } // given back as the buffer goes
        EXPECT_EQ(SSL_get_wbio(ssl), curlBio);
        EXPECT_EQ(SSL_get_options(ssl), options);
        const std::string message = "Subject: after\r\n\r\nthrough libcurl again\r\n";
        StringSource source(message);
        ASSERT_TRUE(session.Send(envelope_to({"b@example.com"}), source).ok());
        session.Close();
        EXPECT_EQ(server.Received(1), message);
        EXPECT_EQ(count_prefix(server.Commands(), "QUIT"), 1u);
    }
}

// The 8-bit scan goes a block of words at a time: a byte above 127 is found at every offset of the
// block, the word and the byte tails, and lone bytes at 0x7F or 0x80 decide it.
TEST(EightBitScan, FindsAHighByteAtEveryOffset)
{
    for (std::size_t size = 0; size <= 200; ++size) {
        std::string text(size, 0x7F);
        ASSERT_FALSE(has_eight_bit(text.data(), text.size())) << size;
        for (std::size_t at = 0; at < size; ++at) {
            text[at] = static_cast<char>(0x80);
            ASSERT_TRUE(has_eight_bit(text.data(), text.size())) << size << " " << at;
            ASSERT_FALSE(has_eight_bit(text.data(), at)) << size << " " << at;
            text[at] = 0x7F;
        }
    }
}

} // namespace
