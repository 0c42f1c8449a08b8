#include "sendmail/sendmail_mode.h"

#include "settings/account.h"
#include "delivery/delivery.h"
#include "delivery/exit_status.h"
#include "delivery/log.h"
#include "delivery/mail_from_settings.h"
#include "inputs/dkim_key.h"
#include "inputs/inputs.h"
#include "settings/option_table.h"
#include "sendmail/account_choice.h"
#include "sendmail/aliases.h"
#include "settings/accounts_file.h"
#include "sendmail/sendmail.h"
#include "sendmail/smtp_server_mode.h"
#include "sendmail/stdin_stream.h"
#include "settings/settings.h"
#include "settings/settings_report.h"
#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qelmail {

namespace {

Trouble fail(Trouble trouble, const std::string& error)
{
    std::fprintf(stderr, "qelmail: %s\n", error.c_str());
    return trouble;
}

Trouble fail(const Problem& problem) { return fail(problem.trouble, problem.line); }

int option_arity(const std::string& name)
{
    if (name == "sendmail")
        return 0; // the mode is already chosen
    const OptionRow* row = find_row(name);
    if (row == nullptr || !row->option)
        return -1;
    return row->metavar ? 1 : 0;
}

// The options layer of the settings, made from sendmail's command line: qelmail's own options as
// given, then -f and -v as the from and trace rows (so that they beat the environment and the
// accounts file as options do), and -bp and -q as list-queue and flush-queue. Every value goes in as
// it stands: nothing of a sender, a recipient or a value is read as an option again.
bool options_layer(const SendmailRequest& r, Layer& layer, std::string& error)
{
    layer = Layer{Layer::Source::Options, "the command line", {}};
    for (std::size_t i = 0; i < r.settingsArgs.size(); ++i) {
        const std::string& arg = r.settingsArgs[i];
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (name == "sendmail")
            continue; // the mode is already chosen
        const OptionRow* row = find_row(name); // parse_sendmail_args took only the table's options
        // The options that describe a mail to compose, or something else to do than sending it:
        // the message on standard input takes their place.
        if (row->use == Use::Compose || row->use == Use::Instead) {
            error = "--" + name + " has no meaning in sendmail mode: the message comes whole on standard input";
            return false;
        }
        if (!row->metavar)
            layer.values[row->key].push_back("1");
        else
            layer.values[row->key].push_back(equals == std::string::npos ? r.settingsArgs[++i] : arg.substr(equals + 1));
    }
    if (!r.sender.empty())
        layer.values["from"].push_back(r.sender);
    if (r.verbose)
        layer.values["trace"].push_back("1");
    if (r.printSettings)
        layer.values["print-settings"].push_back("1");
    if (r.action == SendmailAction::ListQueue)
        layer.values["list-queue"].push_back("1");
    if (r.action == SendmailAction::RunQueue)
        layer.values["flush-queue"].push_back("1");
    if (r.action == SendmailAction::Verify)
        layer.values["dry-run"].push_back("1"); // -bv needs no server, nor a sender
    return true;
}

// The settings from that layer; with `account`, for that section of the accounts file.
Problem load_mode_settings(const Layer& options, Settings& s, const std::string* account = nullptr)
{
    s.senderPerMessage = true;
    return load_settings(options, s, account, MissingQueue::Empty);
}

} // namespace

Problem choose_account(const Layer& options, const std::string& sender, Settings& s)
{
    if (s.account.empty()) {
        Layer ignored{Layer::Source::AccountsFile, "", {}};
        std::vector<AccountSender> sections;
        if (Problem p = load_accounts_file(s.configFile, "", ignored, &sections); !p.ok())
            return p;
        const std::string name = account_for_sender(sections, sender);
        if (!name.empty() && name != "default") {
            Settings chosen;
            if (Problem p = load_mode_settings(options, chosen, &name); !p.ok())
                return p;
            s = std::move(chosen);
        }
    }
    if (!is_sender_pattern(s.from))
        return {};
    // A pattern chooses the account; it is no sender.
    if (sender.empty() || !sender_pattern_matches(from_address(s.from), sender))
        return {Trouble::Usage, "the account's from " + quote_for_error(s.from) + " is a pattern, and the sender " +
                                    (sender.empty() ? "(no -f, no From line)" : quote_for_error(sender)) +
                                    " does not match it: give -f ADDRESS or a From line that it matches"};
    s.from = sender;
    return {};
}

namespace {

// -bp and -q (or --list-queue and --flush-queue): the queue of the settings, listed or sent now, each
// queued mail with its own account's settings loaded from the same command line. Without a queue
// directory no mail waits: nothing is listed and nothing sent.
Trouble queue_command(const Settings& s, const Layer& options)
{
    if (s.queue.empty())
        return Trouble::None;
    if (s.listQueue)
        return list_queue_command(s);
    return flush_queue_command(s, [&options](const std::string& account, Settings& settings) {
        return load_mode_settings(options, settings, &account);
    });
}

// A signature covers the body and goes in front of the message: that one is made whole first.
Problem sign_whole_message(const Settings& s, BodyInput& rest, std::string& message)
{
    Problem p = read_body_into(rest, message);
    return p.ok() ? sign_given_message(s, message) : p;
}

} // namespace

Trouble deliver_prepared(const Settings& s, PreparedMessage& prepared, const SendmailRequest& r,
                         DeliveryOutcome* outcome, BodyInput* body)
{
    DeliveryOutcome ignored;
    DeliveryOutcome& o = outcome ? *outcome : ignored;
    o = DeliveryOutcome();
    // A failure before the send is the mail's outcome as much as the server's answer is: a -bs
    // client must hear it, never a success nobody filled in.
    auto refuse = [&o](const Problem& problem) {
        o.trouble = problem.trouble;
        o.reason = problem.line;
        return fail(problem);
    };
    BodyInput none;
    BodyInput& rest = body ? *body : none;
    std::string pem;
    SecretWiper wiper(pem);
    if (Problem p = read_dkim_key(s, pem); !p.ok())
        return refuse(p);
    if (!pem.empty())
        if (Problem p = sign_whole_message(s, rest, prepared.message); !p.ok())
            return refuse(p);
    QueueEnvelope envelope;
    envelope.sender = prepared.sender;
    envelope.recipients = std::move(prepared.recipients);
    envelope.account = s.account;
    envelope.dsnNotify = r.dsnNotify.empty() ? s.dsnNotify : r.dsnNotify; // -N beats the setting
    envelope.dsnReturn = r.dsnReturn.empty() ? s.dsnReturn : r.dsnReturn;
    envelope.envelopeId = r.envelopeId;
    if (!s.log.empty())
        envelope.messageId = message_id_field(prepared.message); // the header is read whole: for the log
    // The first attempt streams the message as it is read. Only where a retry or the queue may
    // need it is it kept, in a private spool file (the queue's entry when a queue is set), from
    // which every later attempt streams.
    Spool spool;
    std::string error;
    const bool keep = s.retry > 0 || !s.queue.empty();
    if (keep && !spool.Open(s.queue, envelope, error))
        return refuse({Trouble::CannotCreate, error});
    StreamedMessage first(prepared.message, rest, keep ? &spool : nullptr);
    spool.SendFirstWith(first);
    CQelSmtpMail mail("utf-8");
    MailRequest request;
    request.standing = &envelope; // its DSN requests are sent where DSN is announced
    request.progress = false;     // a mail program runs sendmail: no progress line
    if (Problem p = mail_from_settings(mail, s, request); !p.ok())
        return refuse(p);
    if (r.verbose && !r.bodyType.empty())
        fail(Trouble::None, "-B is not passed on: BODY=8BITMIME is chosen from the message");
    // Diagnostics off: the failure's line is printed there.
    const Trouble sent = send_or_queue(mail, s, envelope, false, &o, &spool);
    if (first.InputTrouble() == Trouble::None)
        return sent;
    // The input failed (past the size limit, unreadable): that is the outcome, whatever the send said.
    o.trouble = first.InputTrouble();
    o.reason = first.InputError();
    return o.trouble;
}

namespace {

// -bv: one line per recipient on standard output, with what it resolves to or why it does not;
// nothing is sent. 0 when every one resolves, otherwise the status of the first that does not.
Trouble verify_recipients(const Settings& s, const SendmailRequest& r)
{
    if (r.recipientsFromHeaders)
        return fail(Trouble::Usage, "-bv takes its recipients as arguments, not -t");
    if (r.recipients.empty())
        return fail(Trouble::Usage, "no recipients: give them as arguments to -bv");
    LocalNameResolver names(s);
    Trouble result = Trouble::None;
    for (const std::string& recipient : r.recipients) {
        std::vector<std::string> addresses;
        const Problem p = names.Resolve(recipient, addresses);
        if (p.ok()) {
            std::string line;
            for (const std::string& address : addresses)
                line += (line.empty() ? "" : ", ") + address;
            std::printf("%s: %s\n", recipient.c_str(), line.empty() ? "no address" : line.c_str());
        } else {
            std::printf("%s: cannot be resolved: %s\n", recipient.c_str(), p.line.c_str());
            result = result == Trouble::None ? p.trouble : result;
        }
    }
    if (std::fflush(stdout) != 0)
        return fail(Trouble::Internal, "cannot write to standard output");
    return result;
}

const char* program_name(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return "";
    const char* slash = std::strrchr(argv[0], '/');
    return slash ? slash + 1 : argv[0];
}

// The arguments after the program's name (and a leading --sendmail); under the name mailq, -bp
// after them.
std::vector<std::string> sendmail_arguments(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--sendmail")
        args.erase(args.begin());
    if (std::strcmp(program_name(argc, argv), "mailq") == 0) // its own options come first all the same
        args.push_back("-bp");
    return args;
}

// -P: the settings for the account that -f chooses; the message is not read.
Trouble print_settings(const Layer& options, const SendmailRequest& request, Settings& s)
{
    if (!request.sender.empty())
        if (Problem p = choose_account(options, request.sender, s); !p.ok())
            return fail(p);
    return write_settings_report(s.settingsReport) ? Trouble::None
                                                   : fail(Trouble::Internal, "cannot write to standard output");
}

// The message on standard input, sent with the account its sender chooses.
Trouble deliver_standard_input(const Layer& options, const SendmailRequest& request, Settings& s)
{
    // Only the header section is held in memory; the body streams from standard input into the
    // spool file.
    std::string head;
    BodyInput body;
    if (Problem p = read_header_part(s.maxSize, head, body); !p.ok())
        return fail(p);
    const std::string sender = request.sender.empty() ? message_from_address(head) : from_address(s.from);
    if (Problem p = choose_account(options, sender, s); !p.ok())
        return fail(p);
    // Without -f, the message's From is the envelope sender when the account asks for that
    // (read-envelope-from) or has no sender of its own; as far as its sender rule allows.
    if (request.sender.empty() && !sender.empty() && (s.readEnvelopeFrom || s.from.empty())) {
        std::string envelopeSender = sender;
        if (Problem p = ruled_sender(s.senderRule, envelopeSender, "the message's From"); !p.ok())
            return fail(p);
        s.from = envelopeSender;
    }
    PreparedMessage prepared;
    LocalNameResolver names(s);
    if (Problem p = prepare_message(head, request, s.from, prepared, names.Function(), s.headerRules, &s.senderRule);
        !p.ok())
        return fail(p);
    std::string().swap(head);
    return deliver_prepared(s, prepared, request, nullptr, &body);
}

} // namespace

bool is_sendmail_invocation(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--sendmail") == 0)
        return true;
    const char* name = program_name(argc, argv);
    return std::strcmp(name, "sendmail") == 0 || std::strcmp(name, "mailq") == 0 ||
           std::strcmp(name, "newaliases") == 0;
}

Trouble run_sendmail_mode(int argc, char** argv)
{
    // newaliases: the aliases file is read as it stands each time, so there is nothing to rebuild.
    if (std::strcmp(program_name(argc, argv), "newaliases") == 0)
        return Trouble::None;
    SendmailRequest request;
    Settings s;
    if (Problem p = parse_sendmail_args(sendmail_arguments(argc, argv), option_arity, request); !p.ok())
        return fail(p);
    if (request.action == SendmailAction::RunQueue && !request.queueArgument.empty())
        return fail(Trouble::Usage, "-q" + request.queueArgument + " is not supported: qelmail runs no queue daemon");
    Layer options;
    if (std::string error; !options_layer(request, options, error))
        return fail(Trouble::Usage, error);
    if (Problem p = load_mode_settings(options, s); !p.ok()) {
        if (request.action == SendmailAction::SmtpSession)
            refuse_smtp_session(p.line);
        return fail(p);
    }
    if (s.help || s.version) {
        std::fputs((s.help ? usage_text() : version_text(s.verbose)).c_str(), stdout);
        return Trouble::None;
    }
    if (s.printSettings)
        return print_settings(options, request, s);
    if (const Trouble queueTrouble = prepare_queue(s); queueTrouble != Trouble::None)
        return queueTrouble;
    if (s.listQueue || s.flushQueue)
        return queue_command(s, options);
    if (request.action == SendmailAction::NewAliases)
        return Trouble::None;
    if (request.action == SendmailAction::Verify)
        return verify_recipients(s, request);
    if (request.action == SendmailAction::SmtpSession)
        return run_smtp_session(s, request, [&options, &s](const std::string& sender, Settings& out) {
            out = s;
            return choose_account(options, sender, out);
        });

    return deliver_standard_input(options, request, s);
}

} // namespace qelmail
