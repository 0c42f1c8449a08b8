// qelmail: fills one CQelSmtpMail from the settings and sends it (or shows it, or checks the
// account). A failure ends in one line, "qelmail: what went wrong", and an exit status from
// sysexits.h.
#include "qelmail/QelSmtpMail.h"

#include "settings/account.h"
#include "delivery/delivery.h"
#include "delivery/exit_status.h"
#include "delivery/log.h"
#include "delivery/failure_line.h"
#include "inputs/dkim_key.h"
#include "inputs/inputs.h"
#include "oauth2/authorize.h"
#include "inputs/process_start.h"
#include "internal.h"
#include "sendmail/aliases.h"
#include "sendmail/sendmail_mode.h"
#include "settings/settings.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace qelmail;

namespace {

Trouble fail(Trouble trouble, const std::string& error)
{
    std::fprintf(stderr, "qelmail: %s\n", error.c_str());
    return trouble;
}

// --print-message-id: the sent mail's Message-ID on standard output. One that was closed, or that
// cannot take it, is said on standard error with the ID, and the status says the output failed
// (as a listing's does); the line says the mail went, so that nobody sends it again.
Trouble print_message_id(const std::string& id)
{
    const bool closed = standard_output_was_closed();
    if (!closed && std::printf("%s\n", id.c_str()) >= 0 && std::fflush(stdout) == 0)
        return Trouble::None;
    const std::string why = closed ? "is closed" : std::string("cannot take it: ") + std::strerror(errno);
    return fail(Trouble::Internal, "the mail was sent with Message-ID " + id + ", but standard output " + why);
}

// Standard input becomes the plain-text body (the mail(1) convention) when the mode composes a
// mail from the options and no body or text option is given. A pipe, a socket or a file given as
// standard input is content even when it holds nothing: `check | qelmail --to admin` sends an empty
// text body (with one warning line, as mail(1) gives) when `check` prints nothing, never the
// demonstration mail. A terminal, /dev/null or a closed descriptor is no input at all. Modes that
// compose no mail from options (--check here; --help, --version, --list-queue and --flush-queue
// have returned before) never read it; sendmail mode, which reads a whole message from it, never
// comes here.
bool take_piped_text(Settings& s, std::string& error, Trouble& trouble)
{
    if (s.check || s.serverInfo || s.body || !s.bodyFile.empty() || s.text || !s.textFile.empty() ||
        standard_input_kind() == StandardInput::NoData)
        return true;
    std::string text;
    if (!read_standard_input(s.maxSize, text, error, trouble))
        return false;
    if (text.empty() && !s.quiet)
        std::fprintf(stderr, "qelmail: standard input is empty: the mail goes out with an empty text body\n");
    s.text = text;
    s.anyContent = true;
    return true;
}

// The content of the mail: the demonstration mail when no content option was given.
bool fill_content(CQelSmtpMail& mail, const Settings& s, std::string& error, Trouble& trouble)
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
    std::string content;
    if (!s.bodyFile.empty()) {
        if (!read_body_source(s.bodyFile, "body", s.maxSize, content, error, trouble))
            return false;
        mail.SetBodyContent(content);
    }
    if (s.text)
        mail.SetTextContent(*s.text);
    if (!s.textFile.empty()) {
        if (!read_body_source(s.textFile, "text", s.maxSize, content, error, trouble))
            return false;
        mail.SetTextContent(content);
    }
    if (s.displayName)
        mail.SetSendName(*s.displayName);
    for (const std::string& path : s.attachments)
        mail.AddAttachment(path);
    for (const std::string& path : s.inlineImages)
        mail.AddInlineImage(path);
    // Mail with user content is written in the modern format; the demonstration mail keeps the
    // classic one.
    mail.SetModernFormat(true);
    mail.SetInReplyTo(s.inReplyTo);
    mail.SetReferences(s.references);
    return true;
}

// Why find_in_mime_types_file refused a file, as the end of the line that names it.
std::string media_types_problem(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::string(": ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return ": it is not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxMimeTypesFile)
        return ": it is larger than " + byte_size_text(kMaxMimeTypesFile);
    return "";
}

bool has_header(const Settings& s, const char* name)
{
    for (const auto& header : s.headers)
        if (strcasecmp(header.first.c_str(), name) == 0)
            return true;
    return false;
}

// Header lines and attachment types apply to any mail. Mail with content names this program in a
// User-Agent line rather than an X-Mailer line: SpamAssassin takes an X-Mailer holding a "q" not
// followed by "u" for random text (XM_RANDOM, +1.0), and "qelmail" is such a text.
bool fill_headers(CQelSmtpMail& mail, const Settings& s, std::string& error)
{
    if (s.replyTo)
        mail.SetReplyTo(*s.replyTo);
    for (const auto& header : s.headers)
        mail.AddHeader(header.first, header.second);
    if (s.mailer) {
        mail.SetMailer(*s.mailer);
    } else if (s.anyContent) {
        mail.SetMailer("");
        if (!has_header(s, "User-Agent"))
            mail.AddHeader("User-Agent", "qelmail/" QELMAIL_VERSION);
    }
    std::string types = s.mediaTypes ? *s.mediaTypes : ::access(kSystemMediaTypes, F_OK) == 0 ? kSystemMediaTypes : "";
    std::string ignored;
    if (s.mediaTypes && !types.empty() && find_in_mime_types_file(types, "", ignored) == MimeTypesLookup::Unreadable) {
        error = "cannot read media types file " + types + media_types_problem(types);
        return false;
    }
    mail.SetMediaTypesFile(types);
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
    if (!s.messageId.empty()) {
        const std::string id = normalized_message_id(s.messageId);
        mail.SetMessageId(id.empty() ? s.messageId : id); // CheckFields names one that is no Message-ID
    }
    mail.SetMaxMessageSize(s.maxSize);
    set_connection(mail, s);
    mail.SetProgress(!s.quiet);
    // Without --quiet, --retry or --queue, the classic lines of a failure are shown too (composing
    // included); otherwise only our own line.
    mail.SetDiagnostics(classic_diagnostics(s));
}

// The message on standard output, streamed as a send streams it to the server: memory stays that
// of a send at any size. A refusal, or an attachment that cannot be opened, writes nothing.
Trouble write_dry_run(CQelSmtpMail& mail)
{
    if (std::fflush(stdout) != 0)
        return fail(Trouble::Internal, "cannot write the message to standard output");
    if (mail.WriteMessage(STDOUT_FILENO))
        return Trouble::None;
    return fail(trouble_of(mail), mail.GetErrorText());
}

Trouble check_account(CQelSmtpMail& mail, const Settings& s)
{
    const bool ok = mail.CheckAccount();
    if (ok)
        std::fprintf(stderr, "qelmail: %s:%s accepted the connection%s\n", s.host.c_str(), s.port.c_str(),
                     s.user.empty() ? "" : " and the login");
    else if (!object_said_it(mail, classic_diagnostics(s)))
        fail(Trouble::None, failure_line(mail, s));
    return trouble_of(mail);
}

// What the server offers, on standard output; no login is made.
Trouble describe_server(CQelSmtpMail& mail, const Settings& s)
{
    std::string report;
    mail.SetSmtpServer("", "", s.host, s.port);
    if (!mail.DescribeServer(report)) {
        if (!object_said_it(mail, classic_diagnostics(s)))
            fail(Trouble::None, failure_line(mail, s));
        return trouble_of(mail);
    }
    if (std::fputs(report.c_str(), stdout) < 0 || std::fflush(stdout) != 0)
        return fail(Trouble::Internal, "cannot write the description to standard output");
    return Trouble::None;
}

Trouble run(int argc, char** argv)
{
    // Before anything is read: the accounts file, a password or token file and the environment may
    // put a secret into memory at any step from here on (--list-queue, --dry-run and sendmail
    // mode's read of standard input included). No core file, no ptrace by other processes.
    forbid_core_dumps();
    if (is_sendmail_invocation(argc, argv))
        return run_sendmail_mode(argc, argv);
    Settings s;
    std::string error;
    Trouble trouble = Trouble::None;
    if (!load_settings(argc, argv, s, error, trouble))
        return fail(trouble, error);
    if (s.help) {
        std::fputs(usage_text().c_str(), stdout);
        return Trouble::None;
    }
    if (s.version) {
        std::fputs(version_text().c_str(), stdout);
        return Trouble::None;
    }
    if (s.authorize)
        return run_authorize(s);

    // The queue directory is checked before anything else happens, a connection above all.
    if (const Trouble queueTrouble = prepare_queue(s); queueTrouble != Trouble::None)
        return queueTrouble;
    if (s.listQueue)
        return list_queue_command(s);
    if (s.flushQueue)
        return flush_queue_command(s, [argc, argv](const std::string& account, Settings& settings, std::string& e,
                                                   Trouble& st) { return load_settings(argc, argv, settings, e, st, &account); });
    SecretWiper settingsSecret(s.secret.value), proxySecret(s.proxy);

    if (!complete_recipient_settings(s, error, trouble)) // local names: aliases, the mail domain
        return fail(trouble, error);
    if (!take_piped_text(s, error, trouble))
        return fail(trouble, error);
    CQelSmtpMail mail(mail_charset(s));
    if (!fill_content(mail, s, error, trouble))
        return fail(trouble, error);
    if (!fill_headers(mail, s, error))
        return fail(Trouble::NoInput, error);
    fill_delivery(mail, s);
    if (!set_dkim_signing(mail, s, error, trouble))
        return fail(trouble, error);
    if (!mail.CheckFields(error) || !mail.CheckCharset(error))
        return error.empty() ? fail(Trouble::Internal, "memory ran out while the fields were checked")
                             : fail(Trouble::BadData, error);
    if (s.dryRun)
        return write_dry_run(mail);

    if (!set_client_certificate(mail, s, error, trouble))
        return fail(trouble, error);
    if (s.serverInfo)
        return describe_server(mail, s);
    if (!set_login(mail, s, error, trouble))
        return fail(trouble, error);
    if (s.check)
        return check_account(mail, s);
    // A retry, or the queue, needs the very bytes of the first attempt (the same Message-ID): the
    // first attempt streams the message straight from its parts, as a lone send does, and a mail
    // that is to be sent again or queued is then composed into a spool file, checked to be those
    // bytes, that every later attempt streams from.
    QueueEnvelope envelope = envelope_of(s);
    if (!s.log.empty() && s.standardHeaders)
        envelope.messageId = fix_message_id(mail, s); // fixed before composing, for the log
    Spool spool;
    const bool spooled = s.retry > 0 || !s.queue.empty();
    if (spooled)
        if (const Trouble spoolTrouble = spool_composed(mail, s, envelope, spool); spoolTrouble != Trouble::None)
            return spoolTrouble;
    const Trouble sent = send_or_queue(mail, s, envelope, classic_diagnostics(s), nullptr, spooled ? &spool : nullptr);
    if (sent == Trouble::None && s.printMessageId && !mail.GetMessageId().empty())
        return print_message_id(mail.GetMessageId());
    return sent;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qelmail::prepare_process())
        return exit_status_of(Trouble::System); // standard error may be closed: nowhere to say it
    try {
        return exit_status_of(run(argc, argv));
    } catch (const std::exception& e) {
        return exit_status_of(fail(Trouble::Internal, std::string("internal error: ") + e.what()));
    } catch (...) {
        return exit_status_of(fail(Trouble::Internal, "internal error"));
    }
}
