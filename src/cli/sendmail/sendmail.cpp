#include "sendmail/sendmail.h"

#include "message/address.h"
#include "message/dsn.h"
#include "message/header_writer.h"
#include "text/ascii.h"
#include "text/mail_text.h"
#include "delivery/exit_status.h"
#include "settings/sender_rule.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace qelmail {

namespace {

// ---- The command line ----

// Flags whose value is glued on ("-fADDR") or is the next argument ("-f ADDR"), as with
// sendmail's getopt. -q takes only a glued value, so that a bare -q stays bare.
// -A, -L, -O, -X and -h are sendmail's own and have no effect on a relay client.
const char kFlagsWithValue[] = "ABbeFfhLNOoRrVX";

Problem set_action(SendmailRequest& request, SendmailAction action, const std::string& flag)
{
    if (request.action != SendmailAction::Deliver && request.action != action)
        return {Trouble::Usage, "give -bp or -q, not both"};
    if (request.action == SendmailAction::Deliver)
        request.actionFlag = flag;
    request.action = action;
    return {};
}

Problem set_sender(SendmailRequest& request, const std::string& value)
{
    if (!request.sender.empty() && request.sender != value)
        return {Trouble::Usage, "two envelope senders: " + quote_for_error(request.sender) + " and " + quote_for_error(value)};
    if (value.empty())
        return {Trouble::Usage, "the envelope sender (-f or -r) is empty"};
    request.sender = value;
    return {};
}

// One flag that takes a value.
Problem apply_value_flag(char flag, const std::string& value, SendmailRequest& request)
{
    const std::string named = std::string("-") + flag + value;
    switch (flag) {
    case 'b':
        if (value == "m")
            return {};
        if (value == "p" || value == "s" || value == "v" || value == "i")
            return set_action(request,
                              value == "p"   ? SendmailAction::ListQueue
                              : value == "s" ? SendmailAction::SmtpSession
                              : value == "v" ? SendmailAction::Verify
                                             : SendmailAction::NewAliases,
                              named);
        return {Trouble::Usage, "sendmail mode " + named + " is not supported (only -bm, -bp, -bs, -bv and -bi)"};
    case 'A':
        if (value != "m" && value != "c")
            return {Trouble::Usage, "-A takes m or c, not " + quote_for_error(value)};
        request.otherOptions.push_back(named);
        return {};
    case 'L':
    case 'O':
    case 'X':
    case 'h': request.otherOptions.push_back(named); return {};
    case 'f':
    case 'r': return set_sender(request, value);
    case 'F': request.senderName = value; return {};
    case 'o':
        if (value == "i")
            request.ignoreDots = true;
        else
            request.otherOptions.push_back(named);
        return {};
    case 'e': request.otherOptions.push_back(named); return {};
    case 'B':
        if (upper(value) != "7BIT" && upper(value) != "8BITMIME")
            return {Trouble::Usage, "-B takes 7BIT or 8BITMIME, not " + quote_for_error(value)};
        request.bodyType = upper(value);
        return {};
    case 'N':
        if (!is_dsn_notify(value))
            return {Trouble::Usage, "-N takes NEVER or a list of SUCCESS, FAILURE, DELAY, not " + quote_for_error(value)};
        request.dsnNotify = upper(value);
        return {};
    case 'R':
        if (!is_dsn_return(value))
            return {Trouble::Usage, "-R takes FULL or HDRS, not " + quote_for_error(value)};
        request.dsnReturn = upper(value);
        return {};
    case 'V':
        if (!is_envelope_id(value))
            return {Trouble::Usage, "-V takes 1 to 100 printable characters without space (counted as xtext, RFC 3461), not " +
                            quote_for_error(value)};
        request.envelopeId = value;
        return {};
    }
    return {Trouble::Usage, std::string("unknown sendmail flag -") + flag};
}

// One argument of single-letter flags, which may be clustered ("-ti"). `next` is advanced when a
// flag takes the following argument as its value.
Problem apply_flags(const std::vector<std::string>& args, std::size_t& next, SendmailRequest& request)
{
    const std::string& arg = args[next];
    for (std::size_t i = 1; i < arg.size(); ++i) {
        const char flag = arg[i];
        if (flag == 'G' || flag == 'U' || flag == 'n') {
            request.otherOptions.push_back(std::string("-") + flag); // no meaning for a relay client
            continue;
        }
        if (flag == 't' || flag == 'i' || flag == 'v' || flag == 'm' || flag == 'P') {
            request.printSettings = request.printSettings || flag == 'P';
            request.recipientsFromHeaders = request.recipientsFromHeaders || flag == 't';
            request.ignoreDots = request.ignoreDots || flag == 'i';
            request.verbose = request.verbose || flag == 'v';
            continue; // -m (send to the sender too) is what SMTP delivery does anyway
        }
        if (flag == 'q') {
            request.queueArgument = arg.substr(i + 1);
            return set_action(request, SendmailAction::RunQueue, "-q");
        }
        if (std::strchr(kFlagsWithValue, flag) == nullptr)
            return {Trouble::Usage, std::string("unknown sendmail flag -") + flag + (arg.size() > 2 ? " in " + arg : "")};
        if (i + 1 < arg.size())
            return apply_value_flag(flag, arg.substr(i + 1), request);
        if (next + 1 >= args.size())
            return {Trouble::Usage, std::string("sendmail flag -") + flag + " needs a value"};
        return apply_value_flag(flag, args[++next], request);
    }
    return {};
}

// One qelmail long option ("--host NAME" or "--host=NAME"), kept for the settings.
Problem take_long_option(const std::vector<std::string>& args, std::size_t& next, const LongOptionArity& arity,
                         SendmailRequest& request)
{
    const std::string& arg = args[next];
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const int values = arity(name);
    if (values < 0)
        return {Trouble::Usage, "unknown option --" + name + " (see qelmail --help)"};
    if (values == 0 && equals != std::string::npos)
        return {Trouble::Usage, "option --" + name + " does not take a value"};
    if (name == "list-queue" || name == "flush-queue") // qelmail's own names for -bp and -q
        return set_action(request, name == "list-queue" ? SendmailAction::ListQueue : SendmailAction::RunQueue,
                          arg);
    request.settingsArgs.push_back(arg);
    if (values == 1 && equals == std::string::npos) {
        if (next + 1 >= args.size())
            return {Trouble::Usage, "option --" + name + " needs a value"};
        request.settingsArgs.push_back(args[++next]);
    }
    return {};
}

// ---- Addresses ----

// ---- The message ----

struct HeaderField {
    std::size_t begin = 0; // the field's first byte
    std::size_t end = 0;   // past its last line's CR LF (continuation lines included)
    std::string name;      // as written, white space before the colon left out
    std::string value;     // unfolded: the CR LF before each continuation line taken out
};

struct HeaderSection {
    std::vector<HeaderField> fields;
    std::size_t end = 0; // where the blank line starts, or the message's size when there is none
    std::string whyNone; // for input that has none: which line showed it
};

std::string shown_line(const std::string& line)
{
    return quote_for_error(line.size() > 60 ? line.substr(0, 60) + "..." : line);
}

// Splits the header section of a CR LF message into its fields (RFC 5322 section 2.2), reading up
// to the blank line that ends it. False, with `why` naming the line, when the message does not
// start with one.
bool read_header_section(const std::string& message, HeaderSection& header, std::string& why)
{
    std::size_t at = 0;
    for (int number = 1; at < message.size(); ++number) {
        const std::size_t crlf = message.find("\r\n", at);
        const std::size_t next = crlf == std::string::npos ? message.size() : crlf + 2;
        const std::string line = message.substr(at, (crlf == std::string::npos ? message.size() : crlf) - at);
        if (line.empty())
            break;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (continuation && !header.fields.empty()) {
            header.fields.back().value += line;
            header.fields.back().end = next;
        } else {
            const std::size_t colon = line.find(':');
            HeaderField field{at, next, colon == std::string::npos ? "" : trim(line.substr(0, colon)),
                              colon == std::string::npos ? "" : line.substr(colon + 1)};
            if (continuation || !is_field_name(field.name)) {
                why = "line " + std::to_string(number) + " is not a header field: " + shown_line(line);
                return false;
            }
            header.fields.push_back(field);
        }
        at = next;
    }
    header.end = at;
    if (header.fields.empty()) {
        why = "its first line is blank";
        return false;
    }
    return true;
}

// The header section of `message`, or none: input that does not start with one (a line that is no
// header field before the blank line, or a blank first line) is all body, as from a script that
// pipes its output ("backup done: 42 files") straight in.
HeaderSection header_or_none(const std::string& message)
{
    HeaderSection header;
    std::string why;
    if (read_header_section(message, header, why))
        return header;
    header = HeaderSection();
    header.whyNone = why;
    return header;
}

bool ends_with_crlf(const std::string& text)
{
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

bool is_named(const HeaderField& field, const char* name) { return strcasecmp(field.name.c_str(), name) == 0; }

bool has_field(const HeaderSection& header, const char* name)
{
    return std::any_of(header.fields.begin(), header.fields.end(),
                       [&](const HeaderField& f) { return is_named(f, name); });
}

// The From field (RFC 5322 section 3.4) for the sender as given, written by the address serializer
// (a non-ASCII domain as its A-label); a -F name replaces the sender's own, written in UTF-8.
std::string from_field(const std::string* name, const std::string& sender)
{
    Mailbox mailbox;
    std::string error;
    parse_mailbox(sender, mailbox, error); // sender_address has accepted it
    if (name)
        mailbox.displayName = *name;
    return header_field("From", mailbox_pieces(mailbox, "UTF-8", std::strlen("From: ")));
}

// The header fields the rules add: Date, Message-ID and From where the message lacks them (RFC 5322
// section 3.6), or in place of its own.
Problem missing_fields(const HeaderSection& header, const SendmailRequest& request, const std::string& sender,
                       const std::string& senderAddress, const HeaderRules& rules, std::string& added)
{
    if (rules.undisclosed)
        added += kUndisclosedRecipients;
    if (added_by_rules(rules.date, has_field(header, "Date")))
        added += "Date: " + rfc5322_date_now() + "\r\n";
    if (added_by_rules(rules.messageId, has_field(header, "Message-ID"))) {
        const std::string id = new_message_id(senderAddress);
        if (id.empty())
            return {Trouble::Internal, "no random source for the Message-ID, so the mail is not sent"};
        added += "Message-ID: " + id + "\r\n";
    }
    if (!added_by_rules(rules.from, has_field(header, "From")))
        return {};
    const bool named = request.senderName && !request.senderName->empty();
    if (named && has_control_byte(*request.senderName))
        return {Trouble::BadData, "the sender's name (-F) holds a control character: " + quote_for_error(*request.senderName)};
    added += from_field(named ? &*request.senderName : nullptr, sender) + "\r\n";
    return {};
}

// The originator fields (From, Sender, Resent-From, Resent-Sender) that name someone other than the
// account's own address under its sender rule: refused, or (when it rewrites) listed in `dropped`.
Problem ruled_originators(const HeaderSection& header, const SenderRule* rule, std::vector<const HeaderField*>& dropped)
{
    if (!rule || !rule->Fixed())
        return {};
    for (const HeaderField& field : header.fields) {
        if (!is_originator_field(field.name))
            continue;
        std::vector<std::string> addresses;
        std::string ignored;
        if (envelope_addresses(field.value, "sender", addresses, ignored) && !addresses.empty() &&
            std::all_of(addresses.begin(), addresses.end(),
                        [rule](const std::string& a) { return same_ignoring_case(a, rule->address); }))
            continue;
        if (rule->mode == FromOverride::Refused)
            return {Trouble::BadData, "the account sends only as " + rule->address + " (" + rule->origin +
                                          "): the message's " + field.name + " line " + shown_line(trim(field.value)) +
                                          " is refused"};
        dropped.push_back(&field);
    }
    return {};
}

bool is_resent_field(const HeaderField& field) { return strncasecmp(field.name.c_str(), "Resent-", 7) == 0; }

bool resent(const HeaderSection& header)
{
    return std::any_of(header.fields.begin(), header.fields.end(), is_resent_field);
}

// The header fields -t reads its recipients from. A message that was resent carries Resent-
// fields (RFC 5322 section 3.6.6), prepended as a block by each resending; then the recipients are
// the Resent-To, Resent-Cc and Resent-Bcc of the newest block, the first one, and To, Cc and Bcc
// are the original mail's.
std::vector<const HeaderField*> recipient_fields(const HeaderSection& header)
{
    std::vector<const HeaderField*> fields;
    const auto resent = std::find_if(header.fields.begin(), header.fields.end(), is_resent_field);
    if (resent == header.fields.end()) {
        for (const HeaderField& field : header.fields)
            if (is_named(field, "To") || is_named(field, "Cc") || is_named(field, "Bcc"))
                fields.push_back(&field);
        return fields;
    }
    // A block has one Resent-Date and one Resent-From: a second one begins the block before it.
    int dates = 0, froms = 0;
    for (auto field = resent; field != header.fields.end() && is_resent_field(*field); ++field) {
        dates += is_named(*field, "Resent-Date");
        froms += is_named(*field, "Resent-From");
        if (dates > 1 || froms > 1)
            break;
        if (is_named(*field, "Resent-To") || is_named(*field, "Resent-Cc") || is_named(*field, "Resent-Bcc"))
            fields.push_back(&*field);
    }
    return fields;
}

// The operands and, with -t, the addresses of the recipient fields, each once, in the order met.
Problem collect_recipients(const HeaderSection& header, const SendmailRequest& request,
                           const RecipientResolver& resolve, std::vector<std::string>& recipients)
{
    std::vector<std::string> lists = request.recipients;
    if (request.recipientsFromHeaders)
        for (const HeaderField* field : recipient_fields(header))
            lists.push_back(field->value);
    std::unordered_set<std::string> seen;
    for (const std::string& list : lists) {
        std::vector<std::string> addresses;
        if (resolve) {
            if (Problem p = resolve(list, addresses); !p.ok())
                return p;
        } else if (std::string error; !envelope_addresses(list, "recipient", addresses, error)) {
            return {Trouble::BadData, error};
        }
        for (std::string& address : addresses)
            if (seen.insert(address).second)
                recipients.push_back(std::move(address));
    }
    if (recipients.empty())
        return {Trouble::Usage, request.recipientsFromHeaders
                        ? (resent(header) ? "no recipients: the message was resent, and its newest Resent- fields "
                                            "have no Resent-To, Resent-Cc or Resent-Bcc address"
                           : header.fields.empty()
                               ? "no recipients: the message has no header section, so no To, Cc or Bcc (" +
                                     header.whyNone + ")"
                               : "no recipients: the message has no To, Cc or Bcc address")
                        : "no recipients: give them as arguments, or -t to read To, Cc and Bcc"};
    return {};
}

// The one envelope sender, checked as a recipient would be.
Problem sender_address(const std::string& sender, std::string& address)
{
    if (trim(sender).empty())
        return {Trouble::Usage, "no sender: give -f ADDRESS, --from ADDRESS or QELMAIL_FROM"};
    std::vector<std::string> addresses;
    if (std::string error; !envelope_addresses(sender, "sender", addresses, error))
        return {Trouble::BadData, error};
    if (addresses.size() != 1)
        return {Trouble::BadData, "cannot use sender " + quote_for_error(trim(sender)) + ": it must be exactly one address"};
    address = addresses.front();
    return {};
}

} // namespace

Problem parse_sendmail_args(const std::vector<std::string>& args, const LongOptionArity& arity,
                            SendmailRequest& request)
{
    request = SendmailRequest();
    std::size_t next = 0;
    bool sendmailFlagSeen = false;
    for (; next < args.size(); ++next) {
        const std::string& arg = args[next];
        if (arg == "--") {
            ++next;
            break;
        }
        if (arg.empty() || arg[0] != '-')
            break;
        if (arg == "-")
            return {Trouble::Usage, "unknown sendmail flag -"};
        // Mail programs append operands taken from the message itself (git send-email passes the
        // patch's To: addresses after -i), so a qelmail option is only read before the first
        // sendmail flag: after it, "--port=..." is refused, never obeyed.
        if (arg[1] == '-' && sendmailFlagSeen)
            return {Trouble::Usage, quote_for_error(arg) + " after a sendmail flag: qelmail's own options go before the first "
                        "sendmail flag"};
        sendmailFlagSeen = sendmailFlagSeen || arg[1] != '-';
        if (Problem p = arg[1] == '-' ? take_long_option(args, next, arity, request) : apply_flags(args, next, request);
            !p.ok())
            return p;
    }
    const bool afterDashes = next > 0 && args[next - 1] == "--";
    for (; next < args.size(); ++next) {
        // A recipient never starts with "-": whatever reads it later must not take it for a flag.
        if (!args[next].empty() && args[next][0] == '-')
            return {Trouble::Usage, (afterDashes ? "recipient " + quote_for_error(args[next]) + " starts with \"-\""
                                     : "flag " + args[next] + " after the recipients: give the flags first")};
        request.recipients.push_back(args[next]);
    }
    if (request.action != SendmailAction::Deliver && request.action != SendmailAction::Verify &&
        !request.recipients.empty())
        return {Trouble::Usage, request.actionFlag + " takes no recipients"};
    return {};
}

bool envelope_addresses(const std::string& list, const std::string& what, std::vector<std::string>& addresses,
                        std::string& error)
{
    // Header fields written by mail programs may hold the obsolete empty items ("a@x,,b@y").
    AddressList parsed;
    if (!parse_address_list(trim(list), parsed, error, EmptyItems::Skipped)) {
        error = what + " address " + error;
        return false;
    }
    for (const Mailbox& m : list_mailboxes(parsed))
        addresses.push_back(envelope_address(m));
    return true;
}

std::size_t mbox_from_line_length(const std::string& input)
{
    if (input.compare(0, 5, "From ") != 0)
        return 0;
    const std::size_t end = input.find('\n');
    return end == std::string::npos ? input.size() : end + 1;
}

// The number of the first header line (counted from `from`) that holds a CR not followed by LF,
// 0 when none does. A header line ends only with CR LF (RFC 5322 section 2.2): a bare CR turned
// into a line end would make the rest of the line a header field of its own.
int header_line_with_bare_cr(const std::string& input, std::size_t from)
{
    int number = 1;
    for (std::size_t at = from; at < input.size(); ++number) {
        std::size_t end = input.find('\n', at);
        const std::size_t next = end == std::string::npos ? input.size() : end + 1;
        if (end == std::string::npos)
            end = input.size();
        else if (end > at && input[end - 1] == '\r')
            --end;
        if (end == at)
            return 0; // the blank line: the body may hold what it likes
        if (input.find('\r', at) < end)
            return number;
        at = next;
    }
    return 0;
}

Problem prepare_message(const std::string& input, const SendmailRequest& request, const std::string& sender,
                        PreparedMessage& prepared, const RecipientResolver& resolve, const HeaderRules& rules,
                        const SenderRule* rule)
{
    prepared = PreparedMessage();
    const std::size_t separator = mbox_from_line_length(input);
    if (input.size() == separator)
        return {Trouble::BadData, "the message on standard input is empty"};
    const std::string message = to_crlf(input.substr(separator));
    const HeaderSection header = header_or_none(message);
    if (const int line = header.fields.empty() ? 0 : header_line_with_bare_cr(input, separator))
        return {Trouble::BadData, "line " + std::to_string(line) + " of the header section holds a CR without an LF after it: " +
                        "a header line ends only with CR LF"};
    std::string senderAddress, added;
    std::vector<const HeaderField*> dropped; // originators a rewriting sender rule leaves out
    Problem p = sender_address(sender, senderAddress);
    if (p.ok())
        p = collect_recipients(header, request, resolve, prepared.recipients);
    if (p.ok())
        p = ruled_originators(header, rule, dropped);
    if (p.ok())
        p = missing_fields(header, request, sender, senderAddress, rules, added);
    if (!p.ok())
        return p;
    if (!added_by_rules(rules.from, has_field(header, "From")) &&
        std::any_of(dropped.begin(), dropped.end(), [](const HeaderField* f) { return is_named(*f, "From"); }))
        added += from_field(nullptr, rule->from) + "\r\n"; // the rewritten From, unless ours replaces it

    // The header section without the fields the rules take out (Bcc), then the added fields, then
    // the rest as read.
    std::string& out = prepared.message;
    out.reserve(message.size() + added.size() + 2);
    std::size_t copied = 0;
    for (const HeaderField& field : header.fields)
        if (dropped_by_rules(field.name, rules) || std::find(dropped.begin(), dropped.end(), &field) != dropped.end()) {
            out.append(message, copied, field.begin - copied);
            copied = field.end;
        }
    out.append(message, copied, header.end - copied);
    if (!out.empty() && !ends_with_crlf(out))
        out += "\r\n"; // the last field ended the input without a line end
    out += added;
    if (header.fields.empty() && message.compare(0, 2, "\r\n") != 0)
        out += "\r\n"; // input that is all body: the blank line that ends the added header section
    out.append(message, header.end, std::string::npos);
    if (!ends_with_crlf(out))
        out += "\r\n";
    prepared.sender = senderAddress;
    return {};
}

Problem queued_sender_allowed(const SenderRule& rule, const std::string& sender, const std::string& head)
{
    if (!rule.Fixed())
        return Problem();
    SenderRule refusing = rule;
    refusing.mode = FromOverride::Refused;
    std::string envelopeSender = sender;
    if (Problem p = ruled_sender(refusing, envelopeSender, "the queued mail's sender"); !p.ok())
        return p;
    const HeaderSection header = header_or_none(to_crlf(head.substr(mbox_from_line_length(head))));
    std::vector<const HeaderField*> dropped;
    return ruled_originators(header, &refusing, dropped);
}

std::string message_from_address(const std::string& message)
{
    const HeaderSection header = header_or_none(to_crlf(message.substr(mbox_from_line_length(message))));
    for (const HeaderField& field : header.fields) {
        std::vector<std::string> addresses;
        std::string error;
        if (is_named(field, "From"))
            return envelope_addresses(field.value, "sender", addresses, error) && !addresses.empty() ? addresses.front()
                                                                                                     : "";
    }
    return "";
}

} // namespace qelmail
