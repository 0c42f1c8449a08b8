// pooled_mail: one CQelSmtpMail reused for several mails on one connection, and a large message
// streamed through a file, as a service that embeds the class would do it.
//   pooled_mail HOST PORT FROM TO...            two mails on one connection, ResetMessage between
//                                               them: the first to every TO, the second to the
//                                               last TO alone; prints "mail N: ADDRESS CODE" for
//                                               each recipient the server answered
//   pooled_mail --stream HOST PORT FROM TO FILE SPOOL
//                                               a mail with FILE attached written into SPOOL
//                                               (WriteMessage) and sent from it (SendMessageFrom),
//                                               in a few blocks of memory whatever its size
// In the clear, without a login (for a local test server only). Exit status 0 when every mail went.
#include <qelmail/QelSmtpMail.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

CQelSmtpMail sender(const char* host, const char* port)
{
    CQelSmtpMail mail("utf-8");
    mail.SetDiagnostics(false); // the library stays silent; this program says what went wrong
    mail.SetModernFormat(true);
    mail.SetSmtpServer("", "", host, port);
    mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
    mail.SetAllowPartialDelivery(true);
    return mail;
}

bool failed(const CQelSmtpMail& mail, const char* what)
{
    const CQelSmtpMail::Failure& f = mail.GetFailure();
    std::fprintf(stderr, "pooled_mail: %s: %s (code %ld%s%s)\n", what, f.text.c_str(), f.code,
                 f.enhanced.empty() ? "" : ", ", f.enhanced.c_str());
    return false;
}

void print_results(int n, const CQelSmtpMail& mail)
{
    for (const CQelSmtpMail::RecipientResult& r : mail.GetRecipientResults())
        std::printf("mail %d: %s %ld%s\n", n, r.address.c_str(), r.code, r.accepted ? "" : " refused");
}

bool two_mails(int argc, char** argv)
{
    CQelSmtpMail mail = sender(argv[1], argv[2]);
    for (int n = 1; n <= 2; ++n) {
        mail.ResetMessage(); // nothing of the mail before; the connection stays
        mail.SetSendMail(argv[3]);
        for (int i = n == 1 ? 4 : argc - 1; i < argc; ++i)
            mail.AddRecvMail(argv[i]);
        mail.SetSubject(n == 1 ? "First of two" : "Second of two");
        mail.SetTextContent(n == 1 ? "The first mail.\n" : "The second mail.\n");
        if (!mail.SendMail())
            return failed(mail, "not sent");
        print_results(n, mail);
    }
    return true; // the destructor says QUIT
}

bool stream(char** argv)
{
    CQelSmtpMail mail = sender(argv[2], argv[3]);
    mail.SetMaxMessageSize(std::uint64_t(4) << 30);
    mail.SetSendMail(argv[4]);
    mail.AddRecvMail(argv[5]);
    mail.SetSubject("A large file");
    mail.SetTextContent("The file is attached.\n");
    mail.AddAttachment(argv[6]);
    const int fd = ::open(argv[7], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "pooled_mail: %s: %s\n", argv[7], std::strerror(errno));
        return false;
    }
    const bool ok = (mail.WriteMessage(fd) || failed(mail, "not written")) && ::lseek(fd, 0, SEEK_SET) == 0 &&
                    (mail.SendMessageFrom(fd) || failed(mail, "not sent"));
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    if (ok)
        std::printf("streamed %lld bytes\n", static_cast<long long>(size));
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 8 && std::strcmp(argv[1], "--stream") == 0)
        return stream(argv) ? 0 : 1;
    if (argc >= 5 && argv[1][0] != '-')
        return two_mails(argc, argv) ? 0 : 1;
    std::fprintf(stderr, "usage: pooled_mail HOST PORT FROM TO...\n"
                         "       pooled_mail --stream HOST PORT FROM TO FILE SPOOL\n");
    return 2;
}
