// qelmail: fills one CQelSmtpMail from the settings and sends it (or shows it, or checks the
// account). Errors are one line each, "qelmail: what went wrong", and the exit status follows
// sysexits.h.
#include "qelmail/QelSmtpMail.h"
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

int transfer_status(int curlCode, long smtpCode)
{
    if (curlCode == CURLE_LOGIN_DENIED || smtpCode == 530 || smtpCode == 534 || smtpCode == 535)
        return kExitNoPerm;
    if (curlCode == CURLE_OPERATION_TIMEDOUT || (smtpCode >= 400 && smtpCode < 500))
        return kExitTempFail;
    // The connection went away in the middle of the dialogue without a refusal: worth a retry.
    if (smtpCode < 400 && (curlCode == CURLE_SEND_ERROR || curlCode == CURLE_RECV_ERROR || curlCode == CURLE_GOT_NOTHING))
        return kExitTempFail;
    return kExitUnavailable;
}

int exit_status(const CQelSmtpMail& mail)
{
    switch (mail.GetSendStatus()) {
    case CQelSmtpMail::SendStatus::Ok: return kExitOk;
    case CQelSmtpMail::SendStatus::BadField: return kExitDataErr;
    case CQelSmtpMail::SendStatus::BadAttachment: return kExitNoInput;
    case CQelSmtpMail::SendStatus::InsecureLogin:
    case CQelSmtpMail::SendStatus::Incomplete: return kExitUsage;
    case CQelSmtpMail::SendStatus::NoHandle: return kExitSoftware;
    case CQelSmtpMail::SendStatus::TransferFailed: return transfer_status(mail.GetCurlCode(), mail.GetSmtpCode());
    }
    return kExitSoftware;
}

CQelSmtpMail::TlsMode tls_mode(const std::string& name)
{
    if (name == "implicit")
        return CQelSmtpMail::TlsMode::Implicit;
    if (name == "starttls")
        return CQelSmtpMail::TlsMode::StartTls;
    if (name == "none")
        return CQelSmtpMail::TlsMode::None;
    return CQelSmtpMail::TlsMode::Auto;
}

// The password or token for the login, from the first source that names one.
bool get_secret(const Settings& s, std::string& password, std::string& token, std::string& error, int& status)
{
    if (!s.oauth2TokenFile.empty())
        return read_secret_file(s.oauth2TokenFile, "OAuth2 token", token, error, status);
    if (s.oauth2Token) {
        token = *s.oauth2Token;
        return true;
    }
    if (!s.passwordFile.empty())
        return read_secret_file(s.passwordFile, "password", password, error, status);
    if (!s.passwordCmd.empty())
        return run_secret_command(s.passwordCmd, password, error, status);
    if (s.password) {
        password = *s.password;
        return true;
    }
    if (ask_secret("Password for " + s.user + " at " + s.host + ": ", password))
        return true;
    error = "no password for " + s.user + ": give --password-file FILE, --password-cmd CMD or QELMAIL_PASSWORD";
    status = kExitUsage;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Settings s;
    std::string error;
    int status = kExitOk;
    if (!load_settings(argc, argv, s, error, status))
        return fail(status, error);
    if (s.help) {
        std::fputs(usage_text(), stdout);
        return kExitOk;
    }
    if (s.version) {
        std::printf("qelmail %s (%s)\n", QELMAIL_VERSION, curl_version());
        return kExitOk;
    }

    CQelSmtpMail mail(s.charset);
    if (!s.anyContent) {
        // The demonstration mail.
        mail.SetSubject("LOVE");
        mail.SetBodyContent("Life is dear, but love is dear");
        mail.AddAttachment("./love.txt");
    } else {
        if (s.subject)
            mail.SetSubject(*s.subject);
        if (s.body)
            mail.SetBodyContent(*s.body);
        if (!s.bodyFile.empty()) {
            std::string body;
            if (!read_whole_file(s.bodyFile, body, error))
                return fail(kExitNoInput, "cannot read body file " + s.bodyFile + ": " + error);
            mail.SetBodyContent(body);
        }
        if (s.displayName)
            mail.SetSendName(*s.displayName);
        for (const std::string& path : s.attachments)
            mail.AddAttachment(path);
    }
    mail.SetSendMail(s.from);
    for (const std::string& a : s.to)
        mail.AddRecvMail(a);
    for (const std::string& a : s.cc)
        mail.AddCcMail(a);
    for (const std::string& a : s.bcc)
        mail.AddBccMail(a);
    mail.SetStandardHeaders(s.standardHeaders);
    mail.SetSmtpServer(s.user, "", s.host, s.port);
    if (!mail.CheckFields(error))
        return fail(kExitDataErr, error);

    if (s.dryRun) {
        mail.CreatMessage();
        if (mail.AttachmentFailed())
            return fail(kExitNoInput, "an attachment could not be read, so no message is written");
        const std::string& message = mail.GetMessage();
        if (std::fwrite(message.data(), 1, message.size(), stdout) != message.size() || std::fflush(stdout) != 0)
            return fail(kExitSoftware, "cannot write the message to standard output");
        return kExitOk;
    }

    if (s.tls == "none" && !s.user.empty())
        return fail(kExitUsage, "refusing to send the login for \"" + s.user + "\" without TLS (--tls none)");
    std::string password, token;
    if (!s.user.empty() && !get_secret(s, password, token, error, status))
        return fail(status, error);
    mail.SetSmtpServer(s.user, password, s.host, s.port);
    mail.SetOAuth2Token(token);
    mail.SetTlsMode(tls_mode(s.tls));
    mail.SetCaFile(s.cacert);
    mail.SetTrace(s.trace);
    mail.SetTimeout(s.timeout);
    mail.SetProgress(!s.quiet);
    if (s.check) {
        if (mail.CheckAccount())
            std::fprintf(stderr, "qelmail: %s:%s accepted the connection%s\n", s.host.c_str(), s.port.c_str(),
                         s.user.empty() ? "" : " and the login");
    } else {
        mail.SendMail();
    }
    return exit_status(mail);
}
