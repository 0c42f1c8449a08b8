// Sends COUNT small mails with one CQelSmtpMail, as a program that mails many people from one
// process would: the connection (and its TLS session) is made once and used for every mail.
//   many_mails HOST PORT CAFILE COUNT
// CAFILE "-" sends without TLS. Exits 0 when every mail was taken.
#include "qelmail/QelSmtpMail.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: many_mails HOST PORT CAFILE COUNT\n");
        return 64;
    }
    const std::string ca = argv[3];
    const long count = std::atol(argv[4]);
    CQelSmtpMail mail("utf-8");
    mail.SetSmtpServer("", "", argv[1], argv[2]);
    if (ca == "-") {
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
    } else {
        mail.SetTlsMode(CQelSmtpMail::TlsMode::StartTls);
        mail.SetCaFile(ca);
    }
    mail.SetSendMail("a@example.com");
    mail.AddRecvMail("b@example.com");
    mail.SetBodyContent("<p>hello</p>");
    for (long i = 0; i < count; ++i) {
        mail.SetSubject("mail " + std::to_string(i));
        if (!mail.SendMail())
            return 1;
    }
    return 0;
}
