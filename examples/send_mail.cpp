// send_mail: sends one short HTML mail through CQelSmtpMail.
//   send_mail HOST PORT FROM TO [CA_FILE]
// With CA_FILE the mail goes over STARTTLS, the server's certificate checked against CA_FILE; without
// it, in the clear (for a local test server only). Exit status 0 when the server took the mail.
#include <qelmail/QelSmtpMail.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: send_mail HOST PORT FROM TO [CA_FILE]\n");
        return 2;
    }
    CQelSmtpMail mail("utf-8");
    mail.SetSmtpServer("", "", argv[1], argv[2]); // no login
    mail.SetSendName("Embedded Example");
    mail.SetSendMail(argv[3]);
    mail.AddRecvMail(argv[4]);
    mail.SetSubject("Hello from send_mail");
    mail.SetBodyContent("<p>Sent by a program that links qelsmtpmail.</p>");
    mail.SetStandardHeaders(true);
    mail.SetDiagnostics(false); // the library stays silent; this program says what went wrong
    if (argc == 6) {
        mail.SetTlsMode(CQelSmtpMail::TlsMode::StartTls);
        mail.SetCaFile(argv[5]);
    } else {
        mail.SetTlsMode(CQelSmtpMail::TlsMode::None);
    }
    if (!mail.SendMail()) {
        std::fprintf(stderr, "send_mail: not sent: %s (status %d, curl code %d, SMTP code %ld)\n",
                     mail.GetErrorText().c_str(), static_cast<int>(mail.GetSendStatus()), mail.GetCurlCode(),
                     mail.GetSmtpCode());
        return 1;
    }
    std::printf("sent to %s\n", argv[4]);
    return 0;
}
