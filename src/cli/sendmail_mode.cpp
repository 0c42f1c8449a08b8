/*
 * Sends one message from standard input through a mail account, taking sendmail's command line.
 * The arguments are parsed into a SendmailRequest, whose qelmail options are rebuilt into a
 * command line of their own and loaded into Settings; those give the size limit for the input, the
 * sender and the connection. The input is then prepared against the request and handed to
 * CQelSmtpMail. The first step that fails prints its reason through fail and gives the exit
 * status. Requests other than delivery end before settings are loaded or input is read.
 */
#include "sendmail_mode.h"

#include "account.h"
#include "exit_status.h"
#include "inputs.h"
#include "option_table.h"
#include "sendmail.h"
#include "settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

namespace {

int fail(int status, const std::string& error)
{
    std::fprintf(stderr, "qelmail: %s\n", error.c_str());
    return status;
}

// The options that describe a mail to compose, or something else to do than sending it: the
// message on standard input takes their place.
const char* const kComposeOptions[] = {"to",       "cc",          "bcc",      "reply-to",   "subject", "text",
                                       "text-file", "body",        "body-file", "attach",    "charset", "name",
                                       "header",    "x-mailer",    "media-types", "dry-run", "check",
                                       "no-standard-headers"};

// How many values an option takes, or -1 if it is not one. The argument parser and
// settings_arguments both use it, so they agree on which argument is a value.
int option_arity(const std::string& name)
{
    if (name == "sendmail")
        return 0; // the mode is already chosen
    const OptionRow* row = find_row(name);
    if (row == nullptr || !row->option)
        return -1;
    return row->metavar ? 1 : 0;
}

// The command line for the settings: qelmail's own options as given, then -f and -v in their long
// forms, so that they beat the environment and the accounts file as options do.
bool settings_arguments(const SendmailRequest& r, const char* program, std::vector<std::string>& out,
                        std::string& error)
{
    out.assign(1, program);
    for (std::size_t i = 0; i < r.settingsArgs.size(); ++i) {
        const std::string& arg = r.settingsArgs[i];
        const std::size_t equals = arg.find('=');
        // Arguments must start with "--": "--host=mx" has its '=' at 6, and the 4 characters from
        // 2 on give "host".
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const bool separateValue = option_arity(name) == 1 && equals == std::string::npos;
        for (const char* composing : kComposeOptions)
            if (name == composing) {
                error = "--" + name + " has no meaning in sendmail mode: the message comes whole on standard input";
                return false;
            }
        if (name != "sendmail")
            out.push_back(arg);
        // The value is copied unseen, so one that looks like an option is not checked as such. It
        // must be present in the list.
        if (separateValue)
            out.push_back(r.settingsArgs[++i]);
    }
    // The "=" form keeps the sender in the same argument even if it starts with a hyphen.
    if (!r.sender.empty())
        out.push_back("--from=" + r.sender);
    if (r.verbose)
        out.push_back("--trace");
    return true;
}

bool load_mode_settings(const SendmailRequest& r, const char* program, Settings& s, std::string& error,
                        int& status)
{
    std::vector<std::string> args;
    status = kExitUsage;
    if (!settings_arguments(r, program, args, error))
        return false;
    std::vector<char*> argv;
    // These pointers lead into `args`, which must not change until load_settings returns.
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return load_settings(static_cast<int>(args.size()), argv.data(), s, error, status);
}

// -bp and -q. qelmail delivers each mail at once or refuses it, so no mail ever waits: there is
// nothing to list and nothing to run, whatever the settings.
int queue_action(const SendmailRequest& r)
{
    // "-q30m" is refused as a usage error; a plain -q or -bp succeeds and prints nothing.
    if (r.action == SendmailAction::RunQueue && !r.queueArgument.empty())
        return fail(kExitUsage, "-q" + r.queueArgument + " is not supported: qelmail runs no queue daemon");
    return kExitOk;
}

int deliver(const Settings& s, PreparedMessage& prepared, const SendmailRequest& r)
{
    CQelSmtpMail mail("utf-8");
    mail.SetDiagnostics(false);
    mail.SetProgress(false);
    set_connection(mail, s);
    mail.SetSendMail(prepared.sender);
    for (const std::string& address : prepared.recipients)
        mail.AddRecvMail(address);
    // Moves the text out, so `prepared` has no usable message afterwards.
    mail.SetRawMessage(std::move(prepared.message));
    std::string error;
    int status = kExitOk;
    if (!set_login(mail, s, error, status))
        return fail(status, error);
    // Only a notice: the result of fail is dropped and the mail is still sent.
    if (r.verbose && !(r.dsnNotify.empty() && r.dsnReturn.empty() && r.envelopeId.empty() && r.bodyType.empty()))
        fail(0, "-N, -R, -V and -B are not passed on: libcurl's SMTP client sends no MAIL or RCPT parameters");
    if (!mail.SendMail())
        return fail(exit_status_of(mail), mail.GetErrorText());
    return kExitOk;
}

} // namespace

// "/usr/sbin/sendmail" matches, "sendmail.bin" does not. argv[0] may be missing, hence the check
// before it is read.
bool is_sendmail_invocation(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--sendmail") == 0)
        return true;
    if (argc < 1 || argv[0] == nullptr)
        return false;
    const char* slash = std::strrchr(argv[0], '/');
    return std::strcmp(slash ? slash + 1 : argv[0], "sendmail") == 0;
}

int run_sendmail_mode(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--sendmail")
        args.erase(args.begin());
    SendmailRequest request;
    Settings s;
    std::string error;
    int status = kExitOk;
    if (!parse_sendmail_args(args, option_arity, request, error, status))
        return fail(status, error);
    if (request.action != SendmailAction::Deliver)
        return queue_action(request);
    if (!load_mode_settings(request, argv[0], s, error, status))
        return fail(status, error);
    // Answered before standard input is read, so --help does not wait for a message.
    if (s.help || s.version) {
        std::fputs((s.help ? usage_text() : version_text()).c_str(), stdout);
        return kExitOk;
    }

    std::string input;
    if (!read_standard_input(s.maxSize, input, error, status))
        return fail(status, error);
    PreparedMessage prepared;
    if (!prepare_message(input, request, s.from, prepared, error, status))
        return fail(status, error);
    // Swapping with an empty string frees the input's memory before the delivery, which clear()
    // need not do.
    std::string().swap(input);
    return deliver(s, prepared, request);
}

} // namespace qelmail
