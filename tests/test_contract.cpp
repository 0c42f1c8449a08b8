// No exception leaves CQelSmtpMail: every allocation the class makes while a caller fills, composes
// and sends a mail is made to fail in turn (std::bad_alloc from operator new), and each time the
// class must come back with a failure in values (SendStatus::InternalError) and nothing delivered,
// or, when the lost allocation did not matter (a line of the dialogue log), with the very mail it
// would have sent anyway: SendMail says true exactly when the server took the mail. Its own
// executable, since it replaces the global operator new.
#include "qelmail/QelSmtpMail.h"

#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include <unistd.h>

namespace {

// While counting, the allocations of this thread are numbered from 0, and the one numbered t_failAt
// (-1: none) fails.
thread_local bool t_counting = false;
thread_local long t_failAt = -1;
thread_local long t_count = 0;

void* allocate(std::size_t size)
{
    if (t_counting && t_count++ == t_failAt)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Outcome {
    bool sent = false;
    CQelSmtpMail::SendStatus status = CQelSmtpMail::SendStatus::Ok;
    CQelSmtpMail::FailureKind kind = CQelSmtpMail::FailureKind::None;
    std::string message;
};

// The arguments, made before counting starts: an allocation the caller makes is not the class's.
struct Fields {
    std::string charset = "utf-8", empty, host = "127.0.0.1", port;
    std::string name = "Zoë Example", sender = "zoe@example.com";
    std::string to1 = "one@example.com", to2 = "refused@example.com", cc = "two@example.com",
                bcc = "three@example.com";
    std::string subject = "Grüße aus der Testumgebung, ein etwas längerer Betreff";
    std::string body = "<p>Hallo,</p>\n<p>anbei die Tabelle.</p>\n";
    std::string dataName = "table.xml", data = std::string(3000, 'x');
    std::string date = "Tue, 22 Dec 2026 09:30:00 +0100", id = "<contract@example.com>";
    std::string text = "Hallo,\nanbei die Tabelle.\n", replyTo = "desk@example.com";
    std::string headerName = "X-Ticket", headerValue = "Nr. 42 für Zoë", mailer = "contract test 1.0";
    std::string csvName = "totals.csv", csv = "Größe;Wert\n1;2\n";
    std::string mediaTypes, notes; // files the test writes: a mime.types file, a UTF-8 text file
    std::string error;
};

// One mail filled and sent as a caller would; the allocations the class makes are counted from
// the constructor to the last inspection.
Outcome send_one(Fields& f, long failAt, long& allocations)
{
    Outcome out;
    t_count = 0;
    t_failAt = failAt;
    t_counting = true;
    {
        CQelSmtpMail mail(f.charset);
        mail.SetDiagnostics(false);
        mail.SetSmtpServer(f.empty, f.empty, f.host, f.port);
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
        mail.SetTimeout(20);
        mail.SetSendName(f.name);
        mail.SetSendMail(f.sender);
        mail.AddRecvMail(f.to1);
        mail.AddRecvMail(f.to2);
        mail.AddCcMail(f.cc);
        mail.AddBccMail(f.bcc);
        mail.SetSubject(f.subject);
        mail.SetBodyContent(f.body);
        mail.SetTextContent(f.text);
        mail.SetReplyTo(f.replyTo);
        mail.AddHeader(f.headerName, f.headerValue);
        mail.SetMailer(f.mailer);
        mail.SetMediaTypesFile(f.mediaTypes);
        mail.AddAttachmentData(f.dataName, f.data);
        mail.AddAttachment(f.notes);
        mail.AddAttachmentData(f.csvName, f.csv);
        mail.SetStandardHeaders(true);
        mail.SetDate(f.date);
        mail.SetMessageId(f.id);
        mail.SetAllowPartialDelivery(true);
        {
            // A copy, and an assignment of it, that memory runs out for hold nothing: the send says so.
            const CQelSmtpMail copy(mail);
            mail = copy;
        }
        mail.CheckFields(f.error);
        mail.CheckCharset(f.error);
        out.sent = mail.SendMail();
        out.status = mail.GetSendStatus();
        out.kind = mail.GetFailureKind();
        mail.GetRefusedRecipients();
        mail.GetErrorText();
        t_counting = false;
        mail.CreatMessage(); // the bytes SendMail streamed (it keeps none of them)
        out.message = mail.GetMessage();
    }
    allocations = t_count;
    return out;
}

TEST(Contract, EveryFailedAllocationEndsInAValue)
{
    qelmail_test::TestServer server({"--fault", "rcpt-550:refused@example.com"});
    ASSERT_FALSE(server.Port().empty()) << "test server did not start";
    Fields fields;
    fields.port = server.Port();
    // The media-types file types totals.csv; notes.txt is a text file read whole for its charset.
    char dir[] = "/tmp/qelmail-contract-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fields.mediaTypes = std::string(dir) + "/mime.types";
    fields.notes = std::string(dir) + "/notes.txt";
    std::ofstream(fields.mediaTypes) << "# types\napplication/pdf\tpdf\ntext/csv\tcsv\n";
    std::ofstream(fields.notes) << "Grüße\n";
    long total = 0;
    const Outcome clean = send_one(fields, -1, total);
    ASSERT_TRUE(clean.sent);
    ASSERT_EQ(server.Received(1), clean.message);
    ASSERT_GT(total, 10);
    ASSERT_LT(total, 20000); // bounds the loop below

    int received = 1;
    int failures = 0;
    for (long k = 0; k < total; ++k) {
        long ignored = 0;
        const Outcome o = send_one(fields, k, ignored);
        const std::string next = server.Received(received + 1);
        if (!next.empty()) {
            ++received;
            // Whatever was lost, a mail that reached the server is the mail.
            ASSERT_TRUE(next == clean.message) << "allocation " << k;
        }
        ASSERT_EQ(o.sent, !next.empty()) << "allocation " << k << (o.sent ? ": nothing arrived" : ": it arrived");
        if (!o.sent) {
            ++failures;
            ASSERT_EQ(o.status, CQelSmtpMail::SendStatus::InternalError) << "allocation " << k;
            ASSERT_EQ(o.kind, CQelSmtpMail::FailureKind::Local) << "allocation " << k;
        }
    }
    EXPECT_GT(failures, 0);
    std::remove(fields.mediaTypes.c_str());
    std::remove(fields.notes.c_str());
    rmdir(dir);
}

} // namespace
