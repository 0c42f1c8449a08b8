/*
 * Sets up a fixed mail and, only with --dry-run as first argument, builds it and writes the
 * message to standard output.
 */
#include "QelSmtpMail.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    CQelSmtpMail mail("gb2312");
    mail.SetSubject("LOVE");
    mail.SetBodyContent("Life is dear, but love is dear");
    mail.AddAttachment("./love.txt");
    if (argc > 1 && std::strcmp(argv[1], "--dry-run") == 0) {
        mail.CreatMessage();
        std::fwrite(mail.GetMessage().data(), 1, mail.GetMessage().size(), stdout);
    }
    return 0;
}
