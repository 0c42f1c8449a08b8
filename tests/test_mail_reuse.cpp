// CQelSmtpMail reused and streamed as an embedder would: ResetMessage between mails on one
// connection, WriteMessage into a file and SendMessageFrom that file, against the loopback server.
#include "qelmail/QelSmtpMail.h"

#include "test_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qelmail_test::TestServer;

// Copies are part of the no-exception contract (tests/test_contract.cpp makes them fail).
static_assert(std::is_nothrow_copy_constructible_v<CQelSmtpMail>);
static_assert(std::is_nothrow_copy_assignable_v<CQelSmtpMail>);
static_assert(std::is_nothrow_move_constructible_v<CQelSmtpMail>);
static_assert(std::is_nothrow_destructible_v<CQelSmtpMail>);

const char kDate[] = "Sat, 02 Jan 2027 09:30:00 +0100";

class MailReuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.reset(new TestServer({"--fault", "rcpt-550:refused@example.com", "--dsn"}));
        ASSERT_FALSE(m_server->Port().empty()) << "test server did not start";
    }
    // The account and the format: what ResetMessage keeps.
    CQelSmtpMail sender() const
    {
        CQelSmtpMail mail("utf-8");
        mail.SetDiagnostics(false);
        mail.SetSmtpServer("", "", "127.0.0.1", m_server->Port());
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetTimeout(20);
        mail.SetModernFormat(true);
        return mail;
    }
    // The second mail, given to a used object after ResetMessage or to a fresh one.
    static void second_mail(CQelSmtpMail& mail)
    {
        mail.SetSendMail("c@example.com");
        mail.AddRecvMail("d@example.com");
        mail.SetSubject("two");
        mail.SetTextContent("the second mail\n");
        mail.SetDate(kDate);
        mail.SetMessageId("<two@example.com>");
    }
    std::string file(const std::string& name) const { return m_server->Dir() + "/" + name; }

    std::unique_ptr<TestServer> m_server;
};

// A mail with every part a mail can have, then ResetMessage and a small second mail on the same
// connection: the second is byte for byte what a fresh object makes of the same calls, and its
// envelope holds only its own addresses.
TEST_F(MailReuse, ResetMessageLeavesNothingOfTheFirstMail)
{
    CQelSmtpMail mail = sender();
    mail.SetSendMail("Alice <a@example.com>");
    mail.SetSendName("Alice Example");
    mail.SetReplyTo("desk@example.com");
    mail.AddRecvMail("b@example.com, refused@example.com");
    mail.AddCcMail("cc@example.com");
    mail.AddBccMail("bcc@example.com");
    mail.SetSubject("first subject");
    mail.SetTextContent("first text\n");
    mail.SetBodyContent("<p><img src=\"cid:logo\"> first html</p>");
    mail.AddInlineImageData("logo.png", "PNGBYTES", "logo");
    mail.AddAttachmentData("first.txt", "first attachment\n");
    mail.AddHeader("X-First", "yes");
    mail.SetInReplyTo("<earlier@example.com>");
    mail.SetDate("Fri, 01 Jan 2027 08:00:00 +0100");
    mail.SetMessageId("<one@example.com>");
    mail.SetDeliveryStatusNotification("SUCCESS", "HDRS", "first-envid");
    mail.SetAllowPartialDelivery(true);
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    ASSERT_EQ(mail.GetRefusedRecipients().size(), 1u);

    mail.ResetMessage();
    EXPECT_EQ(mail.GetMessage(), "");
    EXPECT_EQ(mail.GetMessageId(), "");
    EXPECT_EQ(mail.GetRefusedRecipients().size(), 1u); // the last send's, until the next
    std::string error;
    EXPECT_FALSE(mail.CheckFields(error) && mail.SendMail()); // no sender, no recipient
    second_mail(mail);
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    EXPECT_TRUE(mail.GetRefusedRecipients().empty());

    CQelSmtpMail fresh = sender();
    second_mail(fresh);
    fresh.CreatMessage();
    const std::string second = m_server->Received(2);
    EXPECT_EQ(second, fresh.GetMessage());
    for (const char* first : {"first", "Alice", "desk@", "b@example.com", "cc@", "bcc@", "logo", "X-First",
                              "earlier", "one@"})
        EXPECT_EQ(second.find(first), std::string::npos) << first;
    const std::string envelope = m_server->Envelope(2);
    EXPECT_NE(envelope.find("\"d@example.com\""), std::string::npos) << envelope;
    EXPECT_EQ(envelope.find("bcc@"), std::string::npos) << envelope;
    const std::vector<std::string> commands = m_server->Commands();
    std::vector<std::string> mails;
    int ehlo = 0;
    for (const std::string& c : commands) {
        ehlo += c.compare(0, 4, "EHLO") == 0;
        if (c.compare(0, 4, "MAIL") == 0)
            mails.push_back(c);
    }
    EXPECT_EQ(ehlo, 1); // one connection for both mails
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_NE(mails[0].find("ENVID=first-envid"), std::string::npos) << mails[0];
    EXPECT_EQ(mails[1].find("ENVID"), std::string::npos) << mails[1]; // the DSN request was the first mail's
}

// WriteMessage writes the bytes CreatMessage composes; SendMessageFrom sends a file's bytes from
// its position to its end, leaves the position alone, and the server gets exactly those bytes.
TEST_F(MailReuse, WrittenMessageIsSentFromItsFile)
{
    CQelSmtpMail mail = sender();
    second_mail(mail);
    mail.AddAttachmentData("data.bin", std::string(300000, '\x9c'));
    const int fd = ::open(file("message").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "ignored", 7), 7);
    ASSERT_TRUE(mail.WriteMessage(fd)) << mail.GetErrorText();
    EXPECT_EQ(mail.GetMessage(), ""); // left alone
    mail.CreatMessage();
    const std::string composed = mail.GetMessage();
    EXPECT_EQ(qelmail_test::slurp(file("message")), "ignored" + composed);

    CQelSmtpMail from = sender();
    from.SetSendMail("e@example.com");
    from.AddBccMail("f@example.com");
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    ASSERT_TRUE(from.SendMessageFrom(fd)) << from.GetErrorText();
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ASSERT_TRUE(from.SendMessageFrom(fd)) << from.GetErrorText(); // again, the same bytes
    EXPECT_EQ(m_server->Received(1), composed);
    EXPECT_EQ(m_server->Received(2), composed);
    EXPECT_NE(m_server->Envelope(1).find("\"f@example.com\""), std::string::npos);
    ::close(fd);
}

// A spooled send keeps its plan: FinishSpool writes the very bytes the server took (the same
// Message-ID and boundaries), and refuses when an attachment changed in between.
TEST_F(MailReuse, FinishSpoolWritesTheBytesTheSendTook)
{
    const std::string attachment = file("data.bin");
    for (const bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "changed" : "same");
        std::ofstream(attachment) << std::string(2 << 20, 'a'); // large enough to be read while sending
        CQelSmtpMail mail = sender();
        mail.SetSendMail("c@example.com");
        mail.AddRecvMail("d@example.com");
        mail.SetBodyContent("<p>html</p>");
        mail.SetTextContent("text\n");
        mail.AddAttachment(attachment); // the modern layout: random boundaries, a generated Message-ID
        const int fd = ::open(file("spool").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string error;
        ASSERT_TRUE(mail.SpoolNextSend(fd, error)) << error;
        ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
        const std::string sent = m_server->Received(changed ? 1 : 2);
        if (changed)
            std::ofstream(attachment) << std::string(2 << 20, 'b'); // the same size, other bytes
        std::uint64_t size = 0;
        EXPECT_EQ(mail.FinishSpool(true, size, error), !changed) << error;
        EXPECT_EQ(size, sent.size());
        if (changed)
            EXPECT_NE(error.find("came out different"), std::string::npos) << error;
        else
            EXPECT_EQ(qelmail_test::slurp(file("spool")), sent);
        EXPECT_TRUE(mail.GetFailure().text.empty()); // the send's result stays
        EXPECT_FALSE(mail.FinishSpool(true, size, error)); // nothing kept any more
        EXPECT_EQ(error, "");
        ::close(fd);
    }
}

// The fields are checked once while they stay as they are; any change is checked again, by
// CheckFields, by a send and by a composition.
TEST_F(MailReuse, AChangeAfterACheckIsCheckedAgain)
{
    CQelSmtpMail mail = sender();
    second_mail(mail);
    std::string error;
    ASSERT_TRUE(mail.CheckFields(error)) << error;
    ASSERT_TRUE(mail.SendMail()) << mail.GetErrorText();
    mail.AddCcMail("cc@example.com>\r\nRCPT TO:<x@example.com");
    EXPECT_FALSE(mail.CheckFields(error));
    EXPECT_NE(error.find("Cc"), std::string::npos) << error;
    EXPECT_FALSE(mail.SendMail());
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
    mail.CreatMessage();
    EXPECT_TRUE(mail.CompositionFailed());
    mail.ResetMessage();
    second_mail(mail);
    ASSERT_TRUE(mail.CheckFields(error)) << error;
    mail.SetSmtpServer("", "", "bad host name", m_server->Port());
    EXPECT_FALSE(mail.CheckFields(error));
    EXPECT_FALSE(mail.SendMail());
    EXPECT_EQ(mail.GetSendStatus(), CQelSmtpMail::SendStatus::BadField);
    EXPECT_EQ(m_server->Received(2), "");
}

// What cannot be written or sent whole says so and sends nothing.
TEST_F(MailReuse, StreamingRefusesWhatItCannotDoWhole)
{
    using Status = CQelSmtpMail::SendStatus;
    CQelSmtpMail mail = sender();
    second_mail(mail);

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(mail.WriteMessage(full));
    EXPECT_EQ(mail.GetSendStatus(), Status::WriteFailed);
    EXPECT_NE(mail.GetErrorText().find("No space left"), std::string::npos) << mail.GetErrorText();
    ::close(full);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    mail.AddAttachment(file("missing.bin"));
    EXPECT_FALSE(mail.WriteMessage(pipeFds[1]));
    EXPECT_EQ(mail.GetSendStatus(), Status::BadAttachment);
    EXPECT_NE(mail.GetErrorText().find("no message is written"), std::string::npos) << mail.GetErrorText();
    ::close(pipeFds[1]);
    char byte;
    EXPECT_EQ(::read(pipeFds[0], &byte, 1), 0); // nothing was written

    EXPECT_FALSE(mail.SendMessageFrom(pipeFds[0])); // no regular file
    EXPECT_EQ(mail.GetSendStatus(), Status::BadAttachment);
    ::close(pipeFds[0]);

    const int fd = ::open(file("big").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string message = "Subject: x\r\n\r\n" + std::string(5000, 'x') + "\r\n";
    ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    mail.SetMaxMessageSize(4096);
    EXPECT_FALSE(mail.SendMessageFrom(fd));
    EXPECT_EQ(mail.GetSendStatus(), Status::TooLarge);
    ::close(fd);
    EXPECT_EQ(m_server->Received(1), "");
}

} // namespace
