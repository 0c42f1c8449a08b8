// Sendmail mode: the command line that mail programs (mutt, git send-email, s-nail, cron, mail(1))
// give to their sendmail, and the message they write to its standard input, made ready to submit
// as it stands.
#ifndef QELMAIL_SENDMAIL_H
#define QELMAIL_SENDMAIL_H

#include "delivery/trouble.h"
#include "sendmail/header_rules.h"
#include "settings/sender_rule.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qelmail {

// What the sendmail command line asks for: -bm (deliver, the default), -bp (list the queue), -q
// (run the queue), -bs (speak SMTP on standard input and output), -bv (show what each recipient
// resolves to) or -bi (rebuild the aliases: nothing to do); qelmail's --list-queue and
// --flush-queue are the same as -bp and -q.
enum class SendmailAction { Deliver, ListQueue, RunQueue, SmtpSession, Verify, NewAliases };

struct SendmailRequest {
    SendmailAction action = SendmailAction::Deliver;
    std::string actionFlag;    // how the action was given ("-bp", "-q", "--list-queue"), for errors
    std::string queueArgument; // the text glued to -q ("30m" in -q30m), empty for a bare -q

    // qelmail's own long options (and their values), in the order given, for the settings.
    std::vector<std::string> settingsArgs;

    std::vector<std::string> recipients; // the operands, as given
    bool recipientsFromHeaders = false;  // -t
    bool ignoreDots = false;             // -i or -oi; the message ends at end of input either way
    bool verbose = false;                // -v
    bool printSettings = false;          // -P: print the settings as resolved, send nothing
    std::string sender;                  // -f or -r: the envelope sender
    std::optional<std::string> senderName; // -F: the name for a From line the message lacks

    // Delivery status notification requests (RFC 3461) and the body type (RFC 6152), as given.
    std::string bodyType;   // -B: 7BIT or 8BITMIME
    std::string dsnNotify;  // -N: NEVER, or a list of SUCCESS, FAILURE, DELAY
    std::string dsnReturn;  // -R: FULL or HDRS
    std::string envelopeId; // -V
    std::vector<std::string> otherOptions; // -oXXX, -eX and the flags below: no effect on a relay client
    // -Am, -Ac, -G, -L TAG, -O OPTION=VALUE, -X FILE, -h N, -U, -n are accepted and kept there too.
};

// How many values a qelmail long option takes (its name without the dashes): 0 or 1, or -1 when
// there is no such option.
using LongOptionArity = std::function<int(const std::string& name)>;

// Reads the arguments that follow the program name (and a leading --sendmail). qelmail's long
// options are read only before the first sendmail flag; after it an argument that starts with "-"
// is a sendmail flag or an error. "--" ends the flags, and no recipient operand starts with "-".
Problem parse_sendmail_args(const std::vector<std::string>& args, const LongOptionArity& arity,
                            SendmailRequest& request);

// The message ready to submit and the envelope recipients it goes to.
struct PreparedMessage {
    std::string message; // CR LF line ends, Bcc lines removed, Date, Message-ID and From added
    std::string sender;  // the envelope sender's addr-spec
    std::vector<std::string> recipients;
};

// The envelope addresses of one address list (an operand, or a To, Cc or Bcc field), local names
// resolved, or the problem. Without one, envelope_addresses reads the list.
using RecipientResolver = std::function<Problem(const std::string& list, std::vector<std::string>& addresses)>;

// Prepares `input` (the bytes read) for submission from `sender`: a leading mbox "From " line (as
// git format-patch writes) is dropped, line ends become CR LF, and the header is edited as `rules`
// say (by default Bcc and Resent-Bcc fields, with their continuation lines, are removed, and Date,
// Message-ID and From are added when absent); nothing else changes. The recipients are the request's operands and, with -t, the addresses in To, Cc
// and Bcc (in Resent-To, Resent-Cc and Resent-Bcc of the newest resent block when the message has
// Resent- fields), each once. An empty message, a message that does not start with a header
// section, and a message without recipients are refused.
// With a `rule` that fixes the sender, a From, Sender, Resent-From or Resent-Sender field naming
// another address is refused (65), or, when the rule rewrites, left out (a From field taking the
// account's own in its place); `sender` is taken as already ruled.
Problem prepare_message(const std::string& input, const SendmailRequest& request, const std::string& sender,
                        PreparedMessage& prepared, const RecipientResolver& resolve = nullptr,
                        const HeaderRules& rules = HeaderRules(), const SenderRule* rule = nullptr);

// A queued mail's envelope sender and the originator fields of its header section `head` under
// `rule`: one naming another address than the rule's is refused (65), whether the rule refuses or
// rewrites, as a message already queued is sent as it stands.
Problem queued_sender_allowed(const SenderRule& rule, const std::string& sender, const std::string& head);

// The addr-spec of the message's From field (the first mailbox), or empty when it has none that
// can be read, or no header section. A leading mbox "From " line is skipped.
std::string message_from_address(const std::string& message);

// The length of a leading mbox "From " separator line (RFC 4155), its line end included; 0 when
// the input does not start with one.
std::size_t mbox_from_line_length(const std::string& input);

// The addr-specs of an RFC 5322 address list ("Bob <bob@example.org>, carol@example.net",
// groups included, empty items skipped) as they go into the envelope, domains as A-labels. False
// with `error` (one line naming `what`, e.g. "recipient") when the address parser refuses the text.
bool envelope_addresses(const std::string& list, const std::string& what, std::vector<std::string>& addresses,
                        std::string& error);

} // namespace qelmail

#endif
