// CQelSmtpMail used from C++ as a caller would, against the loopback test server.
#include "qelmail/QelSmtpMail.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A plain (no TLS, no AUTH) server; its received messages land in m_dir/messages.
class ClassSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelmail-class-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const std::string script = std::string(QELMAIL_TEST_DIR) + "/smtp_server.py";
        const std::string ready = m_dir + "/port", record = m_dir + "/messages";
        std::vector<std::string> args = {"/usr/bin/python3", script,   "--port", "0",      "--ready-file", ready,
                                         "--record",         record,   "--tls",  "none", "--max-seconds", "120"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 500 && m_port.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_port = slurp(ready);
        }
        while (!m_port.empty() && (m_port.back() == '\n' || m_port.back() == ' '))
            m_port.pop_back();
        ASSERT_FALSE(m_port.empty()) << "test server did not start";
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string received(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/messages/%03d.eml", n);
        return slurp(m_dir + name);
    }
    CQelSmtpMail plain_mail() const
    {
        CQelSmtpMail mail("utf-8");
        mail.SetSmtpServer("", "", "127.0.0.1", m_port);
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetTimeout(20);
        mail.SetSendMail("a@example.com");
        return mail;
    }

    std::string m_dir;
    std::string m_port;
    pid_t m_pid = -1;
};

TEST_F(ClassSend, TwoSendsAreTwoFreshTransfers)
{
    CQelSmtpMail mail = plain_mail();
    mail.AddRecvMail("b@example.com");
    mail.SetSubject("one");
    ASSERT_TRUE(mail.SendMail());
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::Ok);
    const std::string first = mail.GetMessage();
    mail.SetSubject("two");
    mail.AddRecvMail("c@example.com");
    ASSERT_TRUE(mail.SendMail());
    EXPECT_EQ(received(1), first);
    EXPECT_EQ(received(2), mail.GetMessage());
    EXPECT_NE(received(2).find("To: b@example.com,c@example.com\r\n"), std::string::npos);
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
    const std::string envelope = slurp(m_dir + "/messages/001.json");
    EXPECT_NE(envelope.find("\"b@example.com\",\n  \"hidden@example.com\""), std::string::npos) << envelope;

    mail.CreatMessage(); // back to composing
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    EXPECT_EQ(received(2), mail.GetMessage());
    EXPECT_NE(received(2).find("X-Mailer: "), std::string::npos);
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
        EXPECT_EQ(reason[false], reason[true]);
        EXPECT_EQ(reason[false].find('\n'), std::string::npos);
        EXPECT_NE(shown[true].find("qelmail: " + reason[true] + "\n"), std::string::npos) << shown[true];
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

} // namespace
