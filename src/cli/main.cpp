// qelmail: fills one CQelSmtpMail from the settings and sends it (or shows it, or checks the
// account). A failure ends in one line, "qelmail: what went wrong", and an exit status from
// sysexits.h.
#include "qelmail/QelSmtpMail.h"

#include "settings/account.h"
#include "delivery/delivery.h"
#include "delivery/exit_status.h"
#include "delivery/log.h"
#include "delivery/failure_line.h"
#include "delivery/mail_from_settings.h"
#include "discover/configure.h"
#include "inputs/dkim_key.h"
#include "inputs/inputs.h"
#include "inputs/store_password.h"
#include "oauth2/authorize.h"
#include "inputs/process_start.h"
#include "text/secret_memory.h"
#include "files/privilege.h"
#include "sendmail/aliases.h"
#include "sendmail/sendmail_mode.h"
#include "settings/option_table.h"
#include "settings/settings.h"
#include "settings/settings_report.h"

#include <unistd.h>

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

Trouble fail(const Problem& problem) { return fail(problem.trouble, problem.line); }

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
Problem take_piped_text(Settings& s)
{
    if (s.check || s.serverInfo || !s.etrn.empty() || s.body || !s.bodyFile.empty() || s.text || !s.textFile.empty() ||
        standard_input_kind() == StandardInput::NoData)
        return {};
    std::string text;
    if (Problem p = read_standard_input(s.maxSize, text); !p.ok())
        return p;
    if (text.empty() && !s.quiet)
        std::fprintf(stderr, "qelmail: standard input is empty: the mail goes out with an empty text body\n");
    s.text = text;
    s.anyContent = true;
    return {};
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

// ETRN: the server's answer is the result, said in one line either way.
Trouble run_server_queue(CQelSmtpMail& mail, const Settings& s)
{
    if (mail.RunServerQueue(s.etrn)) {
        if (!s.quiet)
            std::fprintf(stderr, "qelmail: %s:%s starts delivering the mail it holds for %s\n", s.host.c_str(),
                         s.port.c_str(), s.etrn.c_str());
    } else if (!object_said_it(mail, classic_diagnostics(s))) {
        fail(Trouble::None, failure_line(mail, s));
    }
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

// The mail made from the settings: written out, the server described, the account checked, the
// server's queue started, or the mail sent (retried, queued).
Trouble use_mail(CQelSmtpMail& mail, const Settings& s)
{
    if (s.dryRun)
        return write_dry_run(mail);
    if (s.serverInfo)
        return describe_server(mail, s);
    if (s.check)
        return check_account(mail, s);
    if (!s.etrn.empty())
        return run_server_queue(mail, s);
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

Trouble run(int argc, char** argv)
{
    // Before anything is read: the accounts file, a password or token file and the environment may
    // put a secret into memory at any step from here on (--list-queue, --dry-run and sendmail
    // mode's read of standard input included). No core file, no ptrace by other processes.
    forbid_core_dumps();
    if (is_sendmail_invocation(argc, argv))
        return run_sendmail_mode(argc, argv);
    // The command line is read once: a flush loads each queued mail's account from the same layer.
    Layer options;
    Settings s;
    Problem loaded = read_command_line(argc, argv, options);
    if (loaded.ok())
        loaded = load_settings(options, s);
    if (!loaded.ok())
        return fail(loaded);
    if (s.help) {
        std::fputs(usage_text().c_str(), stdout);
        return Trouble::None;
    }
    if (s.version) {
        std::fputs(version_text(s.verbose).c_str(), stdout);
        return Trouble::None;
    }
    if (s.printSettings)
        return write_settings_report(s.settingsReport) ? Trouble::None
                                                       : fail(Trouble::Internal, "cannot write to standard output");
    if (s.authorize)
        return run_authorize(s);
    if (s.storePassword)
        return run_store_password(s);
    if (!s.configure.empty())
        return run_configure(s);

    // The queue directory is checked before anything else happens, a connection above all.
    if (const Trouble queueTrouble = prepare_queue(s); queueTrouble != Trouble::None)
        return queueTrouble;
    if (s.listQueue)
        return list_queue_command(s);
    if (s.flushQueue)
        return flush_queue_command(s, [&options](const std::string& account, Settings& settings) {
            return load_settings(options, settings, &account);
        });
    SecretWiper settingsSecret(s.secret.value), proxySecret(s.proxy);

    if (Problem p = complete_recipient_settings(s); !p.ok()) // local names: aliases, the mail domain
        return fail(p);
    if (Problem p = take_piped_text(s); !p.ok())
        return fail(p);
    CQelSmtpMail mail(mail_charset(s));
    MailRequest request;
    request.use = s.dryRun ? MailUse::Write : s.serverInfo ? MailUse::Describe : MailUse::Send;
    if (Problem p = mail_from_settings(mail, s, request); !p.ok())
        return fail(p);
    return use_mail(mail, s);
}

} // namespace

int main(int argc, char** argv)
{
    // A setgid install's group is dropped before anything else happens (privilege.h).
    if (!qelmail::start_without_privilege() || !qelmail::prepare_process())
        return exit_status_of(Trouble::System); // standard error may be closed: nowhere to say it
    try {
        return exit_status_of(run(argc, argv));
    } catch (const std::exception& e) {
        return exit_status_of(fail(Trouble::Internal, std::string("internal error: ") + e.what()));
    } catch (...) {
        return exit_status_of(fail(Trouble::Internal, "internal error"));
    }
}
