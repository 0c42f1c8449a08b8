// qelmail: fills one CQelSmtpMail from the settings and sends it (or shows it, or checks the
// account). A failure ends in one line, "qelmail: what went wrong", and an exit status from
// sysexits.h.
#include "qelmail/QelSmtpMail.h"

#include "exit_status.h"
#include "inputs.h"
#include "settings.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

using namespace qelmail;

namespace {

int fail(int status, const std::string& error)
{
    std::fprintf(stderr, "qelmail: %s\n", error.c_str());
    return status;
}

// The content of the mail: the demonstration mail when no content option was given.
bool fill_content(CQelSmtpMail& mail, const Settings& s, std::string& error)
{
    if (!s.anyContent) {
        mail.SetSubject("LOVE");
        mail.SetBodyContent("Life is dear, but love is dear");
        mail.AddAttachment("./love.txt");
        return true;
    }
    if (s.subject)
        mail.SetSubject(*s.subject);
    if (s.body)
        mail.SetBodyContent(*s.body);
    if (!s.bodyFile.empty()) {
        std::string body;
        if (!read_whole_file(s.bodyFile, body, error)) {
            error = "cannot read body file " + s.bodyFile + ": " + error;
            return false;
        }
        mail.SetBodyContent(body);
    }
    if (s.displayName)
        mail.SetSendName(*s.displayName);
    for (const std::string& path : s.attachments)
        mail.AddAttachment(path);
    return true;
}

void fill_delivery(CQelSmtpMail& mail, const Settings& s)
{
    mail.SetSendMail(s.from);
    for (const std::string& a : s.to)
        mail.AddRecvMail(a);
    for (const std::string& a : s.cc)
        mail.AddCcMail(a);
    for (const std::string& a : s.bcc)
        mail.AddBccMail(a);
    mail.SetStandardHeaders(s.standardHeaders);
    mail.SetAllowPartialDelivery(s.allowPartial);
    mail.SetTlsMode(s.tls);
    mail.SetCaFile(s.cacert);
    mail.SetTrace(s.trace);
    mail.SetTimeout(s.timeout);
    mail.SetProgress(!s.quiet);
    // Without --quiet the classic lines of a failure are shown too; with it, only our own line.
    mail.SetDiagnostics(!s.quiet);
}

int write_dry_run(CQelSmtpMail& mail)
{
    mail.CreatMessage();
    if (mail.AttachmentFailed())
        return fail(kExitNoInput, "an attachment could not be read, so no message is written");
    const std::string& message = mail.GetMessage();
    if (message.empty()) // memory ran out: the class keeps no half message
        return fail(kExitSoftware, "the message could not be composed");
    if (std::fwrite(message.data(), 1, message.size(), stdout) != message.size() || std::fflush(stdout) != 0)
        return fail(kExitSoftware, "cannot write the message to standard output");
    return kExitOk;
}

int deliver(CQelSmtpMail& mail, const Settings& s)
{
    const bool ok = s.check ? mail.CheckAccount() : mail.SendMail();
    if (ok && s.check)
        std::fprintf(stderr, "qelmail: %s:%s accepted the connection%s\n", s.host.c_str(), s.port.c_str(),
                     s.user.empty() ? "" : " and the login");
    else if (!ok && s.quiet) // without --quiet the mail object has said it already
        fail(0, mail.GetErrorText());
    // Sent to the others: each recipient left out is named, --quiet or not.
    if (ok)
        for (const auto& [address, reply] : mail.GetRefusedRecipients())
            fail(0, "not delivered to " + address + ": " + reply);
    return exit_status_of(mail);
}

int run(int argc, char** argv)
{
    Settings s;
    std::string error;
    int status = kExitOk;
    if (!load_settings(argc, argv, s, error, status))
        return fail(status, error);
    if (s.help) {
        std::fputs(usage_text().c_str(), stdout);
        return kExitOk;
    }
    if (s.version) {
        std::printf("qelmail %s (%s)\n", QELMAIL_VERSION, curl_version());
        return kExitOk;
    }

    CQelSmtpMail mail(s.charset);
    if (!fill_content(mail, s, error))
        return fail(kExitNoInput, error);
    fill_delivery(mail, s);
    if (!mail.CheckFields(error))
        return fail(kExitDataErr, error);
    if (s.dryRun)
        return write_dry_run(mail);

    std::string secret;
    if (!s.user.empty() && !resolve_secret(s, secret, error, status))
        return fail(status, error);
    mail.SetSmtpServer(s.user, s.secret.IsToken() ? "" : secret, s.host, s.port);
    if (s.secret.IsToken())
        mail.SetOAuth2Token(secret);
    return deliver(mail, s);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        return fail(kExitSoftware, std::string("internal error: ") + e.what());
    } catch (...) {
        return fail(kExitSoftware, "internal error");
    }
}
