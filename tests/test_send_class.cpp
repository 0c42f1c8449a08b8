// CQelSmtpMail used from C++ as a caller would, against the loopback test server.
#include "qelmail/QelSmtpMail.h"

#include "text/base64.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using qelmail_test::TestServer;

// A plain (no TLS, no AUTH) server, with the options ServerOptions() gives.
class ClassSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.reset(new TestServer(ServerOptions()));
        m_port = m_server->Port();
        ASSERT_FALSE(m_port.empty()) << "test server did not start";
    }
    virtual std::vector<std::string> ServerOptions() const { return {}; }
    std::string received(int n) const { return m_server->Received(n); }
    CQelSmtpMail plain_mail() const
    {
        CQelSmtpMail mail("utf-8");
        mail.SetSmtpServer("", "", "127.0.0.1", m_port);
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetTimeout(20);
        mail.SetSendMail("a@example.com");
        return mail;
    }

    std::unique_ptr<TestServer> m_server;
    std::string m_port;
};

// Each SendMail composes afresh from the current fields; the second mail goes on the connection
// the first one left open (RSET between them), which the destructor closes with QUIT. The bytes
// sent are the bytes CreatMessage composes.
TEST_F(ClassSend, TwoSendsAreTwoMailsOnOneConnection)
{
    {
        CQelSmtpMail mail = plain_mail();
        mail.AddRecvMail("b@example.com");
        mail.SetSubject("one");
        ASSERT_TRUE(mail.SendMail());
        EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::Ok);
        mail.CreatMessage();
        const std::string first = mail.GetMessage();
        mail.SetSubject("two");
        mail.AddRecvMail("c@example.com");
        ASSERT_TRUE(mail.SendMail());
        EXPECT_EQ(received(1), first);
        mail.CreatMessage();
        EXPECT_EQ(received(2), mail.GetMessage());
        EXPECT_NE(received(2).find("To: b@example.com,c@example.com\r\n"), std::string::npos);
    }
    const std::vector<std::string> commands = m_server->Commands();
    const std::vector<std::string> expected = {"EHLO", "MAIL", "RCPT", "DATA", "RSET", "MAIL",
                                               "RCPT", "RCPT", "DATA", "QUIT"};
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(commands[i].substr(0, 4), expected[i]) << i;
}

TEST_F(ClassSend, RawMessageGoesOutAsItStandsToTheEnvelope)
{
    CQelSmtpMail mail = plain_mail();
    mail.SetSubject("composed only");
    mail.AddRecvMail("b@example.com");
    mail.AddBccMail("hidden@example.com");
    const std::string raw = "From: a@example.com\r\nTo: b@example.com\r\nSubject: raw\r\n\r\n.lone dot line\r\n.\r\n"
                            "caf\xC3\xA9\r\n";
    mail.SetRawMessage(raw);
    EXPECT_EQ(mail.GetMessage(), raw);
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    EXPECT_EQ(received(1), raw);
    EXPECT_EQ(mail.GetServerReply(), "250 2.0.0 OK: queued"); // the answer to the end of data
    EXPECT_EQ(mail.GetMessageSize(), raw.size()); // as declared, before dot-stuffing
    const std::string envelope = m_server->Envelope(1);
    EXPECT_NE(envelope.find("\"b@example.com\",\n  \"hidden@example.com\""), std::string::npos) << envelope;

    mail.CreatMessage(); // back to composing
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    EXPECT_EQ(received(2), mail.GetMessage());
    EXPECT_NE(received(2).find("X-Mailer: "), std::string::npos);
}

// A raw message goes in the one wire form too: bare CR and LF made CR LF and their dots stuffed, so
// nothing after "\n.\n" reaches the server as a command; a line over 998 octets is refused
// (BadField) with nothing sent.
TEST_F(ClassSend, RawMessageGoesInWireForm)
{
    struct Row {
        const char* name;
        std::string raw;
        const char* received; // nullptr: refused
    } rows[] = {
        {"bare_lf", "Subject: raw\n\na\n.\nMAIL FROM:<evil@example.com>\n",
         "Subject: raw\r\n\r\na\r\n.\r\nMAIL FROM:<evil@example.com>\r\n"},
        {"bare_cr", "Subject: raw\r\n\r\na\r.\rRCPT TO:<evil@example.com>\r",
         "Subject: raw\r\n\r\na\r\n.\r\nRCPT TO:<evil@example.com>\r\n"},
        {"line_of_999", "Subject: raw\r\n\r\n" + std::string(999, 'x') + "\r\n", nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        CQelSmtpMail mail = plain_mail();
        mail.SetDiagnostics(false);
        mail.AddRecvMail("b@example.com");
        mail.SetRawMessage(row.raw);
        if (!row.received) {
            EXPECT_FALSE(mail.SendMail()) << row.name;
            EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField) << row.name;
            EXPECT_NE(mail.GetErrorText().find("line 3 of the message is longer than 998 octets"), std::string::npos)
                << mail.GetErrorText();
            continue;
        }
        ASSERT_TRUE(mail.SendMail()) << row.name << ": " << mail.GetErrorText();
        EXPECT_EQ(received(++n), row.received) << row.name;
    }
    EXPECT_EQ(received(n + 1), "");
    std::size_t mails = 0;
    for (const std::string& c : m_server->Commands())
        mails += c.rfind("MAIL FROM:", 0) == 0;
    EXPECT_EQ(mails, static_cast<std::size_t>(n));
}

// A new Ed25519 private key in PEM, made by openssl; "" when it cannot be.
std::string ed25519_key()
{
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen("openssl genpkey -algorithm ed25519 </dev/null 2>/dev/null", "r"), pclose);
    std::string pem;
    char block[512];
    for (std::size_t n; p && (n = std::fread(block, 1, sizeof block, p.get())) > 0;)
        pem.append(block, n);
    return pem;
}

// A composed mail with a binary attachment (bytes no line rule lets through: NUL, bare CR and LF,
// a line of 1200 octets) and a text one, written into `dir`. Its classic bytes (CreatMessage's),
// or with `binary` those bytes with the binary attachment's Base64 lines made its bytes as they
// are and its transfer encoding binary (nothing else differs: the text attachment stays Base64).
std::string compose_with_blob(CQelSmtpMail& mail, const std::string& dir, bool modern, bool binary)
{
    const std::string blob = std::string("\x00\x01\n.\r\nRSET\r\x7f\xff", 13) + std::string(1200, '\xfe');
    std::ofstream(dir + "/blob.bin", std::ios::binary) << blob;
    std::ofstream(dir + "/notes.txt", std::ios::binary) << "a line\n";
    mail.SetModernFormat(modern);
    mail.SetSubject("blob");
    mail.SetTextContent("hello\n");
    mail.SetDate("Sat, 02 Jan 2027 20:00:00 +0000");
    mail.SetMessageId("<blob@example.com>");
    mail.AddAttachment(dir + "/blob.bin");
    mail.AddAttachment(dir + "/notes.txt");
    mail.CreatMessage();
    std::string message = mail.GetMessage();
    const std::size_t encoding = message.find("base64\r\n\r\n"); // the first Base64 part is the blob's
    if (!binary || encoding == std::string::npos)
        return message;
    message.replace(encoding, 6, "binary");
    const std::size_t start = encoding + 10;
    return message.replace(start, message.find("\r\n--", start) - start, blob);
}

// BINARYMIME (RFC 3030): a finished message that the wire form would change (a binary part sent
// unencoded: bare CR and LF, NUL, a line over 998 octets) goes byte for byte, BODY=BINARYMIME in a
// BDAT chunk, only when the class may send it so and the server offers BINARYMIME and CHUNKING;
// otherwise it goes as it always did (made CR LF, or refused for its long line with nothing sent),
// and a message the wire form leaves alone goes as before either way. A composed mail's binary
// attachment goes as its bytes, Content-Transfer-Encoding binary, on the same terms, in either
// layout; else the mail is its classic bytes.
TEST(BinaryMime, AsItStandsOnlyWhenAllowedAndOffered)
{
    const std::string head = "Subject: raw\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Transfer-Encoding: binary\r\n\r\n";
    const std::string lf = head + std::string("\x00\x01\n.\nRSET\r\x7f\xff", 12);
    const std::string longLine = head + std::string(1200, '\xff') + "\n";
    const std::string classic = "Subject: raw\r\n\r\nplain text\r\n";
    // Each announces SIZE: the size a composed mail gives on MAIL is that of the bytes the server
    // then receives (the binary form's when it goes so).
    const std::vector<std::string> binaryServer = {"--chunking", "--pipelining", "--binarymime", "--size-limit",
                                                   "1000000"};
    const std::vector<std::string> chunkingServer = {"--chunking", "--pipelining", "--size-limit", "1000000"};
    const std::vector<std::string> noChunkingServer = {"--pipelining", "--binarymime", "--size-limit", "1000000"};
    struct Row {
        const char* name;
        bool allow;
        const std::vector<std::string>* server;
        const std::string* raw; // nullptr: compose_with_blob's mail, in either layout
        const char* received; // nullptr: the raw message itself; "": refused, nothing sent
        bool binary;          // BODY=BINARYMIME on MAIL
        bool dkim = false;    // signed with a key made now: the signature covers the classic bytes
    } rows[] = {
        {"bare LF, allowed, offered", true, &binaryServer, &lf, nullptr, true},
        {"long line, allowed, offered", true, &binaryServer, &longLine, nullptr, true},
        {"plain, allowed, offered", true, &binaryServer, &classic, nullptr, false},
        {"bare LF, not allowed", false, &binaryServer, &lf, "wire", false},
        {"long line, not allowed", false, &binaryServer, &longLine, "", false},
        {"bare LF, allowed, no BINARYMIME", true, &chunkingServer, &lf, "wire", false},
        {"long line, allowed, no BINARYMIME", true, &chunkingServer, &longLine, "", false},
        {"composed, allowed, offered", true, &binaryServer, nullptr, nullptr, true},
        {"composed, not allowed", false, &binaryServer, nullptr, "classic", false},
        {"composed, allowed, no BINARYMIME", true, &chunkingServer, nullptr, "classic", false},
        {"composed, allowed, no CHUNKING", true, &noChunkingServer, nullptr, "classic", false},
        {"composed, DKIM-signed, allowed, offered", true, &binaryServer, nullptr, "classic", false, true},
    };
    // As a BDAT chunk takes it (no dot-stuffing), the open last line ended.
    const std::string wire = head + std::string("\x00\x01\r\n.\r\nRSET\r\n\x7f\xff\r\n", 17);
    for (const Row& row : rows)
    for (const bool modern : {false, true}) {
        if (row.raw && modern)
            continue;
        SCOPED_TRACE(std::string(row.name) + (modern ? ", modern layout" : ""));
        TestServer server(*row.server);
        ASSERT_FALSE(server.Port().empty());
        CQelSmtpMail mail("utf-8");
        mail.SetSmtpServer("", "", "127.0.0.1", server.Port());
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetDiagnostics(false);
        mail.SetSendMail("a@example.com");
        mail.AddRecvMail("b@example.com");
        mail.SetAllowBinaryMime(row.allow);
        std::string composed;
        if (row.dkim)
            mail.SetDkimSigning("example.com", "sel", ed25519_key());
        if (row.raw)
            mail.SetRawMessage(*row.raw);
        else
            composed = compose_with_blob(mail, server.Dir(), modern, row.binary);
        EXPECT_EQ(composed.find("binary\r\n\r\n") != std::string::npos, !row.raw && row.binary);
        EXPECT_EQ(composed.rfind("DKIM-Signature:", 0) == 0, row.dkim);
        const bool refused = row.received && !*row.received;
        ASSERT_EQ(mail.SendMail(), !refused) << mail.GetErrorText();
        mail.CloseConnection();
        if (refused) {
            EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
            EXPECT_EQ(server.Received(1), "");
            continue;
        }
        const std::string received = server.Received(1);
        EXPECT_TRUE(received == (!row.raw ? composed : row.received ? wire : *row.raw)) << received.size();
        bool binary = false, sized = false;
        for (const std::string& c : server.Commands()) {
            binary = binary || (c.rfind("MAIL FROM:", 0) == 0 && c.find("BODY=BINARYMIME") != std::string::npos);
            const std::string size = " SIZE=" + std::to_string(received.size()) + " ";
            sized = sized || (c.rfind("MAIL FROM:", 0) == 0 && (c + " ").find(size) != std::string::npos);
        }
        EXPECT_EQ(binary, row.binary);
        EXPECT_TRUE(sized || row.raw) << received.size();
    }
}

TEST_F(ClassSend, RefusesWhatCannotBeSentWhole)
{
    testing::internal::CaptureStderr();
    CQelSmtpMail none = plain_mail(); // no recipient at all: libcurl would quietly send no mail
    EXPECT_FALSE(none.SendMail());
    EXPECT_EQ(none.GetSendStatus(), CQelSmtpMail::SendStatus::Incomplete);

    CQelSmtpMail injected = plain_mail();
    injected.AddRecvMail("b@example.com>\r\nRCPT TO:<c@example.com");
    EXPECT_FALSE(injected.SendMail());
    EXPECT_EQ(injected.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);

    CQelSmtpMail login = plain_mail(); // a password never crosses without TLS
    login.SetSmtpServer("user", "pw", "127.0.0.1", m_port);
    login.AddRecvMail("b@example.com");
    EXPECT_FALSE(login.SendMail());
    EXPECT_EQ(login.GetSendStatus(), CQelSmtpMail::SendStatus::InsecureLogin);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("qelmail: the mail has no recipients\n"), std::string::npos) << err;
    EXPECT_NE(err.find("qelmail: recipient address \"b@example.com>\\r\\nRCPT"), std::string::npos) << err;
    EXPECT_NE(err.find("without TLS"), std::string::npos) << err;
    EXPECT_EQ(received(1), "");
}

TEST_F(ClassSend, OneArgumentMayHoldAListAndOnlyAddrSpecsReachTheEnvelope)
{
    CQelSmtpMail mail = plain_mail();
    mail.SetSendMail("Alice <a@example.com>");
    mail.AddRecvMail("\"Smith, Bob\" <b@example.com>, c@example.com");
    mail.AddCcMail("Team: d@example.com, e@example.com;");
    mail.AddBccMail("f@example.com (hidden)");
    mail.SetSubject("lists");
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    const std::string envelope = m_server->Envelope(1);
    EXPECT_NE(envelope.find("\"mail_from\": \"a@example.com\","), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"rcpt_tos\": [\n  \"b@example.com\",\n  \"c@example.com\",\n  \"d@example.com\",\n"
                            "  \"e@example.com\",\n  \"f@example.com\"\n ]"),
              std::string::npos)
        << envelope;
    const std::string message = received(1);
    EXPECT_EQ(message.find("From: Alice <a@example.com>\r\nReply-To: a@example.com\r\n"
                           "To: \"Smith, Bob\" <b@example.com>,c@example.com\r\nCc: Team: d@example.com,e@example.com;\r\n"),
              0u)
        << message;
    EXPECT_EQ(message.find("f@example.com"), std::string::npos);
}

TEST_F(ClassSend, FailedTransferIsReportedOnce)
{
    CQelSmtpMail mail = plain_mail();
    mail.SetSmtpServer("", "", "127.0.0.1", "1"); // nothing listens on port 1
    mail.AddRecvMail("b@example.com");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mail.SendMail());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "res=7\n");
    EXPECT_EQ(err.find("curl_easy_perform() failed: Couldn't connect to server\n\n"), 0u) << err;
    EXPECT_EQ(err.find("curl_easy_perform()", 1), std::string::npos) << err;
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::TransferFailed);
    EXPECT_EQ(mail.GetCurlCode(), 7);
}

// Each thread fills and sends its own object, all at once. gtest_discover_tests runs every test in
// a process of its own, so these sends are also the first libcurl use of the process: the threads
// race to libcurl's global set-up, which the library runs once.
TEST_F(ClassSend, ObjectsSendFromSeveralThreadsAtOnce)
{
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<char> sent(kThreads, 0);
    std::vector<std::string> messages(kThreads), errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            CQelSmtpMail mail = plain_mail();
            mail.SetDiagnostics(false);
            mail.AddRecvMail("r" + std::to_string(i) + "@example.com");
            mail.SetSubject("thread " + std::to_string(i));
            mail.AddAttachmentData("data.bin", std::string(200000 + i, static_cast<char>('a' + i)));
            --waiting;
            for (int spin = 0; waiting > 0 && spin < 10000; ++spin) // start together, at most 10 s apart
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sent[i] = mail.SendMail();
            mail.CreatMessage(); // the same bytes: SendMail streams them and keeps none
            messages[i] = mail.GetMessage();
            errors[i] = mail.GetErrorText();
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_TRUE(sent[i]) << i << ": " << errors[i];
    std::multiset<std::string> got;
    for (int n = 1; n <= kThreads; ++n)
        got.insert(received(n));
    EXPECT_EQ(got, std::multiset<std::string>(messages.begin(), messages.end()));
    EXPECT_EQ(received(kThreads + 1), "");
}

// The server refuses bad@ and worse@ with 550.
class RefusingServer : public ClassSend {
protected:
    std::vector<std::string> ServerOptions() const override
    {
        return {"--fault", "rcpt-550:bad@example.com,worse@example.com"};
    }
};

TEST_F(RefusingServer, RefusedRecipientsWithAndWithoutPartialDelivery)
{
    const std::vector<std::string> mixed = {"good@example.com", "bad@example.com", "other@example.com",
                                            "worse@example.com"};
    const struct {
        bool partial;
        std::vector<std::string> to;
        bool sent;
        std::vector<std::string> refused;
    } cases[] = {
        // One refusal ends the transaction: worse@ is never asked about.
        {false, mixed, false, {"bad@example.com"}},
        {true, mixed, true, {"bad@example.com", "worse@example.com"}},
        {true, {"bad@example.com", "worse@example.com"}, false, {"bad@example.com", "worse@example.com"}},
        {false, {"good@example.com"}, true, {}},
    };
    int delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.partial ? "partial " : "strict ") + std::to_string(c.to.size()));
        CQelSmtpMail mail = plain_mail();
        mail.SetDiagnostics(false);
        mail.SetAllowPartialDelivery(c.partial);
        for (const std::string& a : c.to)
            mail.AddRecvMail(a);
        EXPECT_EQ(mail.SendMail(), c.sent) << mail.GetErrorText();
        std::vector<CQelSmtpMail::RefusedRecipient> refused;
        for (const std::string& a : c.refused)
            refused.emplace_back(a, "550 5.1.1 <" + a + ">: Recipient address rejected");
        EXPECT_EQ(mail.GetRefusedRecipients(), refused);
        // Every envelope recipient has its result; strictly, the ones after the first refusal are
        // never asked (code 0).
        const std::vector<CQelSmtpMail::RecipientResult>& results = mail.GetRecipientResults();
        ASSERT_EQ(results.size(), c.to.size());
        bool ended = false;
        for (std::size_t i = 0; i < c.to.size(); ++i) {
            const CQelSmtpMail::RecipientResult& r = results[i];
            const bool bad = std::find(c.refused.begin(), c.refused.end(), c.to[i]) != c.refused.end();
            EXPECT_EQ(r.address, c.to[i]);
            EXPECT_EQ(r.code, ended ? 0 : bad ? 550 : 250) << r.address;
            EXPECT_EQ(r.enhanced, ended ? "" : bad ? "5.1.1" : "2.1.5") << r.address;
            EXPECT_EQ(r.text, ended ? "" : bad ? "<" + r.address + ">: Recipient address rejected" : "OK");
            EXPECT_EQ(r.accepted, !ended && !bad) << r.address;
            EXPECT_FALSE(r.temporary) << r.address;
            ended = ended || (bad && !c.partial);
        }
        if (c.sent) {
            EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::Ok);
            EXPECT_EQ(mail.GetErrorText(), "");
            mail.CreatMessage(); // the bytes SendMail streamed
            EXPECT_EQ(received(++delivered), mail.GetMessage());
            const std::string envelope = m_server->Envelope(delivered);
            for (const std::string& a : c.to)
                EXPECT_EQ(envelope.find(a) != std::string::npos,
                          std::find(c.refused.begin(), c.refused.end(), a) == c.refused.end())
                    << a << " in " << envelope;
        } else {
            EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::TransferFailed);
            EXPECT_EQ(mail.GetFailureKind(), CQelSmtpMail::FailureKind::Permanent);
            EXPECT_NE(mail.GetErrorText().find("<" + c.refused.back() + ">: 550"), std::string::npos) << mail.GetErrorText();
            EXPECT_EQ(received(delivered + 1), "");
        }
    }
}

// What the server answers each recipient, as GetRecipientResults gives it: a reply of several
// lines is one text, a 4xx refusal is temporary, and a reply without an enhanced code has none.
TEST(RecipientResults, EachReplyIsReadIntoCodesAndText)
{
    const struct {
        const char* fault;
        long code;
        const char* enhanced;
        const char* text;
        bool temporary;
    } rows[] = {
        {"rcpt-452:bad@example.com", 452, "4.2.2", "Mailbox full", true},
        {"rcpt-550-lines:bad@example.com", 550, "5.1.1",
         "<bad@example.com>: no such mailbox here 5.1.1 try another address", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        TestServer server({"--fault", row.fault});
        ASSERT_FALSE(server.Port().empty());
        CQelSmtpMail mail("utf-8");
        mail.SetSmtpServer("", "", "127.0.0.1", server.Port());
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetDiagnostics(false);
        mail.SetAllowPartialDelivery(true);
        mail.SetSendMail("a@example.com");
        mail.AddRecvMail("good@example.com, bad@example.com");
        ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
        const std::vector<CQelSmtpMail::RecipientResult>& results = mail.GetRecipientResults();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[0].accepted);
        const CQelSmtpMail::RecipientResult& r = results[1];
        EXPECT_EQ(r.address, "bad@example.com");
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.enhanced, row.enhanced);
        EXPECT_EQ(r.text, row.text);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.temporary, row.temporary);
        // The compatible form is the same reply as one line.
        const std::string line = std::to_string(row.code) + " " + row.enhanced + " " + row.text;
        EXPECT_EQ(mail.GetRefusedRecipients(), (std::vector<CQelSmtpMail::RefusedRecipient>{{r.address, line}}));
        EXPECT_EQ(mail.GetFailure().status, CQelSmtpMail::SendStatus::Ok);
        EXPECT_EQ(mail.GetFailure().text, "");
    }
}

// The failure of a send at each stage of the dialogue, as one value: where, the reply's codes,
// temporary or not; and the single getters read the same value.
TEST(FailureValue, EachStageEndsInOneFailure)
{
    using Stage = CQelSmtpMail::FailureStage;
    using Kind = CQelSmtpMail::FailureKind;
    const std::string& certs = qelmail_test::test_certs();
    ASSERT_FALSE(certs.empty());
    const std::vector<std::string> tls = {"--tls", "starttls", "--cert", certs + "/server.pem", "--key",
                                          certs + "/server.key", "--auth", "user:right"};
    const struct {
        const char* name;
        std::vector<std::string> server; // empty: no server at all
        bool implicitTls, login;
        Stage stage;
        Kind kind;
        long code;
        const char* enhanced;
    } rows[] = {
        {"nothing listens", {}, false, false, Stage::Connect, Kind::Temporary, 0, ""},
        {"421 greeting", {"--fault", "greeting-421"}, false, false, Stage::Connect, Kind::Temporary, 421, "4.3.2"},
        {"TLS to plain text", {"--tls", "none"}, true, false, Stage::Tls, Kind::Permanent, 0, ""},
        {"wrong password", tls, false, true, Stage::Login, Kind::LoginRefused, 535, "5.7.8"},
        {"refused recipient", {"--fault", "rcpt-550:b@example.com"}, false, false, Stage::Envelope, Kind::Permanent,
         550, "5.1.1"},
        // The server closes after a kilobyte, while megabytes are still to go.
        {"closed in the data", {"--fault", "close-in-data"}, false, false, Stage::Data, Kind::Temporary, 354, ""},
        {"refused message", {"--fault", "data-554"}, false, false, Stage::EndOfData, Kind::Permanent, 554, "5.7.1"},
        {"451 to the message", {"--fault", "data-451"}, false, false, Stage::EndOfData, Kind::Temporary, 451,
         "4.3.0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<TestServer> server;
        if (!row.server.empty()) {
            server.reset(new TestServer(row.server));
            ASSERT_FALSE(server->Port().empty());
        }
        CQelSmtpMail mail("utf-8");
        mail.SetSmtpServer(row.login ? "user" : "", row.login ? "wrong" : "", "127.0.0.1",
                           server ? server->Port() : "1");
        mail.SetTlsMode(row.implicitTls ? CQelSmtpMail::TlsMode::Implicit
                        : row.login     ? CQelSmtpMail::TlsMode::StartTls
                                        : CQelSmtpMail::TlsMode::None);
        mail.SetCaFile(certs + "/ca.pem");
        mail.SetTimeout(20);
        mail.SetDiagnostics(false);
        mail.SetSendMail("a@example.com");
        mail.AddRecvMail("b@example.com");
        mail.SetTextContent(std::string(row.stage == Stage::Data ? 16 << 20 : 4096, 'x'));
        EXPECT_FALSE(mail.SendMail());
        const CQelSmtpMail::Failure& f = mail.GetFailure();
        EXPECT_EQ(f.stage, row.stage);
        EXPECT_EQ(f.kind, row.kind);
        EXPECT_EQ(f.temporary, row.kind == Kind::Temporary);
        EXPECT_EQ(f.code, row.code);
        EXPECT_EQ(f.enhanced, row.enhanced);
        EXPECT_FALSE(f.text.empty());
        EXPECT_EQ(f.status, CQelSmtpMail::SendStatus::TransferFailed);
        EXPECT_EQ(mail.GetSendStatus(), f.status);
        EXPECT_EQ(mail.GetFailureKind(), f.kind);
        EXPECT_EQ(mail.GetFailureCause(), f.cause);
        EXPECT_EQ(mail.GetSmtpCode(), f.code);
        EXPECT_EQ(mail.GetCurlCode(), f.curlCode);
        EXPECT_EQ(&mail.GetErrorText(), &f.text);
    }
    // A failure before any connection has no stage and no codes.
    CQelSmtpMail mail("utf-8");
    mail.SetDiagnostics(false);
    mail.SetSmtpServer("", "", "127.0.0.1", "1");
    mail.SetSendMail("a@example.com");
    EXPECT_FALSE(mail.SendMail());
    const CQelSmtpMail::Failure& f = mail.GetFailure();
    EXPECT_EQ(f.status, CQelSmtpMail::SendStatus::Incomplete);
    EXPECT_EQ(f.kind, Kind::Local);
    EXPECT_EQ(f.stage, Stage::None);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.text, "the mail has no recipients");
    EXPECT_TRUE(mail.GetRecipientResults().empty());
}

// Each way a send can fail before or during the transfer, as a change to a mail that would send.
struct Failure {
    const char* name;
    void (*spoil)(CQelSmtpMail& mail, const std::string& port);
    CQelSmtpMail::FailureKind kind;
};

const Failure kFailures[] = {
    {"no recipients", [](CQelSmtpMail&, const std::string&) {}, CQelSmtpMail::FailureKind::Local},
    {"injected recipient", [](CQelSmtpMail& m, const std::string&) { m.AddRecvMail("b@example.com\r\nX: 1"); },
     CQelSmtpMail::FailureKind::Local},
    {"login without TLS",
     [](CQelSmtpMail& m, const std::string& port) {
         m.AddRecvMail("b@example.com");
         m.SetSmtpServer("user", "pw", "127.0.0.1", port);
     },
     CQelSmtpMail::FailureKind::Local},
    {"unreadable attachment",
     [](CQelSmtpMail& m, const std::string&) {
         m.AddRecvMail("b@example.com");
         m.AddAttachment("/nonexistent/file.txt");
     },
     CQelSmtpMail::FailureKind::Local},
    {"no host",
     [](CQelSmtpMail& m, const std::string&) {
         m.AddRecvMail("b@example.com");
         m.SetSmtpServer("", "", "", "");
     },
     CQelSmtpMail::FailureKind::Local},
    {"nothing listens", // connection refused: a server that may be back soon
     [](CQelSmtpMail& m, const std::string&) {
         m.AddRecvMail("b@example.com");
         m.SetSmtpServer("", "", "127.0.0.1", "1");
     },
     CQelSmtpMail::FailureKind::Temporary},
    {"TLS to a plain-text server",
     [](CQelSmtpMail& m, const std::string& port) {
         m.AddRecvMail("b@example.com");
         m.SetTlsMode(CQelSmtpMail::TlsMode::Implicit);
         m.SetSmtpServer("", "", "127.0.0.1", port);
     },
     CQelSmtpMail::FailureKind::Permanent},
};

TEST_F(ClassSend, WithDiagnosticsOffNothingIsPrintedAndTheReasonIsKept)
{
    for (const Failure& f : kFailures) {
        SCOPED_TRACE(f.name);
        std::string shown[2], reason[2];
        for (const bool diagnostics : {false, true}) {
            CQelSmtpMail mail = plain_mail();
            f.spoil(mail, m_port);
            mail.SetDiagnostics(diagnostics);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(mail.SendMail());
            shown[diagnostics] = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
            reason[diagnostics] = mail.GetErrorText();
            EXPECT_EQ(mail.GetFailureKind(), f.kind);
        }
        EXPECT_EQ(shown[false], "");
        EXPECT_FALSE(reason[false].empty());
        // libcurl's connect failure tells how long it took ("after 3 ms"); the rest is the same.
        const std::regex elapsed("after [0-9]+ ms");
        EXPECT_EQ(std::regex_replace(reason[false], elapsed, "after N ms"),
                  std::regex_replace(reason[true], elapsed, "after N ms"));
        EXPECT_EQ(reason[false].find('\n'), std::string::npos);
        // A failure before any connection is said in one line; for a failed transfer the classic
        // lines are shown, and the reason is the caller's to show, with advice of its own.
        const bool transfer = f.kind != CQelSmtpMail::FailureKind::Local;
        EXPECT_EQ(shown[true].find("qelmail: " + reason[true] + "\n") != std::string::npos, !transfer) << shown[true];
        EXPECT_EQ(shown[true].find("curl_easy_perform() failed: ") != std::string::npos, transfer) << shown[true];
    }
    // And success leaves no reason behind.
    CQelSmtpMail mail = plain_mail();
    mail.AddRecvMail("b@example.com");
    mail.SetSmtpServer("", "", "127.0.0.1", "1");
    mail.SetDiagnostics(false);
    EXPECT_FALSE(mail.SendMail());
    mail.SetSmtpServer("", "", "127.0.0.1", m_port);
    EXPECT_TRUE(mail.SendMail());
    EXPECT_EQ(mail.GetErrorText(), "");
    EXPECT_EQ(mail.GetFailureKind(), CQelSmtpMail::FailureKind::None);
}

// What SendMail puts on the wire is exactly what CreatMessage composes: the attachments are
// encoded while they upload, in blocks, with their sizes measured first (or, for a FIFO, read
// whole first). Sizes around the 54-byte slice and the read block, leading dots in the text.
struct WireCase {
    const char* name;
    std::string body;
    std::vector<std::size_t> sizes; // one attachment of each size, made for the case
    bool fifo;                      // the last attachment comes through a FIFO
};

class WireBytes : public ClassSend, public ::testing::WithParamInterface<WireCase> {
protected:
    // Bytes that differ from file to file and from block to block.
    static std::string content(std::size_t size, std::size_t seed)
    {
        std::string s(size, '\0');
        unsigned x = static_cast<unsigned>(seed * 2654435761u + 1);
        for (char& c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 23);
        }
        return s;
    }
    std::string path(std::size_t i) const { return m_server->Dir() + "/part" + std::to_string(i) + ".bin"; }
};

TEST_P(WireBytes, SendMailSendsWhatCreatMessageComposes)
{
    const WireCase& c = GetParam();
    CQelSmtpMail mail = plain_mail();
    mail.AddRecvMail("b@example.com");
    mail.SetSubject(c.name);
    mail.SetBodyContent(c.body);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        if (c.fifo && i + 1 == c.sizes.size()) {
            ASSERT_EQ(mkfifo(path(i).c_str(), 0600), 0);
        } else {
            std::ofstream(path(i), std::ios::binary) << content(c.sizes[i], i);
        }
        mail.AddAttachment(path(i));
    }
    // A FIFO gives its bytes once per reader: one writer for SendMail, one for CreatMessage.
    auto feed = [&] {
        if (!c.fifo)
            return std::thread();
        const std::size_t last = c.sizes.size() - 1;
        return std::thread([this, last, &c] {
            std::ofstream(path(last), std::ios::binary) << content(c.sizes[last], last);
        });
    };
    std::thread writer = feed();
    const bool sent = mail.SendMail();
    if (writer.joinable())
        writer.join();
    ASSERT_TRUE(sent) << mail.GetErrorText();
    writer = feed();
    mail.CreatMessage();
    if (writer.joinable())
        writer.join();
    ASSERT_FALSE(mail.AttachmentFailed());
    const std::string wire = received(1);
    EXPECT_EQ(wire.size(), mail.GetMessage().size());
    EXPECT_TRUE(wire == mail.GetMessage());
    // And each attachment decodes to its file.
    const std::string start = "Content-Transfer-Encoding:base64\r\n\r\n", end = "\r\n--simple boundary";
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        at = wire.find(start, at);
        ASSERT_NE(at, std::string::npos) << i;
        at += start.size();
        const std::size_t stop = wire.find(end, at);
        ASSERT_NE(stop, std::string::npos) << i;
        std::string text;
        for (char ch : wire.substr(at, stop - at))
            if (ch != '\r' && ch != '\n')
                text += ch;
        EXPECT_TRUE(qelmail::base64_decode(text) == content(c.sizes[i], i)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireBytes,
    ::testing::Values(WireCase{"leading_dots", ".first\n..second\n.\nlast\n", {}, false},
                      WireCase{"empty_file", "x", {0}, false}, WireCase{"one_slice", "x", {54}, false},
                      WireCase{"one_slice_and_a_byte", "x", {55}, false},
                      WireCase{"a_million_bytes", "x", {1000000}, false},
                      WireCase{"several", ".dot\r\n.\r\n", {0, 55, 1048572, 1048573, 2097144, 3000000}, false},
                      WireCase{"fifo", "x", {200000}, true},
                      WireCase{"files_and_a_fifo", ".x\n", {54, 1000000, 700001}, true}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

} // namespace
