// Sendmail mode's command line and message preparation, as the mail programs that call a sendmail
// use them.
#include "sendmail/sendmail.h"
#include "delivery/exit_status.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

using Strings = std::vector<std::string>;

// A few of qelmail's own long options, with the number of values each takes.
int test_arity(const std::string& name)
{
    // These options consume one value, either glued with "=" as in --port=2525 or taken from the
    // next argument as in --host mx.test. When --host stands last with nothing after it, the
    // parser has to refuse it as needing a value.
    if (name == "host" || name == "account" || name == "from" || name == "port")
        return 1;
    // Switches without a value, so --trace=1 is refused. Of these, --list-queue and --flush-queue
    // come back as the request's action, while --trace and --due are passed on among the settings.
    if (name == "trace" || name == "quiet" || name == "list-queue" || name == "flush-queue" || name == "due")
        return 0;
    // A negative arity marks a name that is not an option here, which the parser reports as
    // "unknown option --bogus". The name password-cmd also ends up here, yet its row expects the
    // complaint about standing after a sendmail flag, so the position has to be judged before the
    // name.
    return -1;
}

// ---- The command line ----

struct ArgsCase {
    const char* label;
    Strings args;
    Trouble trouble;          // 0: accepted
    // For an accepted row the whole text must match, so a field that was set unexpectedly fails
    // the row too. For a refused row it is enough that the error contains this text.
    const char* outcome; // accepted: the request as describe() writes it; refused: a part of the error
};

// Writes a list on one line with single spaces between the items, for the describe() text and for
// failure messages. An empty list gives an empty string, which makes add() in describe() leave
// that field out.
std::string join(const Strings& items)
{
    std::string out;
    // The separator depends on whether anything has been written yet, so there is no leading or
    // trailing space: {"root", "b@x"} becomes "root b@x".
    for (const auto& s : items)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// Every field of the request in one line, so that a row states everything that was set.
std::string describe(const SendmailRequest& r)
{
    std::string out;
    // Skips empty values, so a field left at its default does not appear and a request with
    // nothing set is described as "". That is what the no_arguments row expects.
    auto add = [&](const std::string& key, const std::string& value) {
        if (!value.empty())
            out += (out.empty() ? "" : "; ") + key + "=" + value;
    };
    // Indexed by the numeric value of the action, so the texts must stay in the order of the
    // enumerators. A new or moved enumerator needs the same change here, or the index picks the
    // wrong word or runs past the end. The empty first entry keeps a request without a special
    // action out of the text.
    const char* const actions[] = {"", "list", "run", "smtp", "verify", "newaliases"};
    // The order of these calls fixes the order in the expected strings, whatever the order on the
    // command line. With -i before the recipients, for example, the row still reads "rcpt=...;
    // i=1". A new field of the request needs a call here, or the rows cannot notice it.
    add("action", actions[static_cast<int>(r.action)]);
    add("q", r.queueArgument);
    add("settings", join(r.settingsArgs));
    add("rcpt", join(r.recipients));
    add("t", r.recipientsFromHeaders ? "1" : "");
    add("i", r.ignoreDots ? "1" : "");
    add("v", r.verbose ? "1" : "");
    add("f", r.sender);
    // The brackets tell a name that was given but empty from one that was not given: -F "" shows
    // as F=[], while no -F at all shows nothing. Without them add() would drop both. The name is
    // read only after the check that it is set.
    add("F", r.senderName ? "[" + *r.senderName + "]" : "");
    add("B", r.bodyType);
    // The DSN values are expected in upper case whatever the caller typed: "failure,delay" becomes
    // FAILURE,DELAY, and "hdrs" becomes HDRS.
    add("N", r.dsnNotify);
    add("R", r.dsnReturn);
    add("V", r.envelopeId);
    // Flags that were accepted without another effect, in the order given. A value from a separate
    // argument is glued to its flag, so -L tag reads as -Ltag.
    add("o", join(r.otherOptions));
    return out;
}

// GoogleTest finds this overload through the namespace of the parameter type and uses it when it
// prints a row. Without it, a failure would show the raw bytes of the struct instead of the label.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.label; }

// Needs no set-up of its own; it only ties the parameter type to the test, and the rows come from
// the instantiation below the table.
class SendmailArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(SendmailArgs, ParsesAsSendmailCallersExpect)
{
    const ArgsCase& c = GetParam();
    SendmailRequest request;
    const Problem p = parse_sendmail_args(c.args, test_arity, request);
    if (c.trouble == Trouble::None) {
        ASSERT_TRUE(p.ok()) << p.line;
        EXPECT_EQ(describe(request), c.outcome);
    } else {
        ASSERT_FALSE(p.ok()) << describe(request);
        EXPECT_EQ(p.trouble, c.trouble);
        EXPECT_NE(p.line.find(c.outcome), std::string::npos) << p.line;
        EXPECT_EQ(p.line.find('\n'), std::string::npos) << p.line;
    }
}

const ArgsCase kArgsCases[] = {
    // What the mail programs pass (seen by running each against a recording script).
    {"mutt", {"--", "bob@example.org"}, Trouble::None, "rcpt=bob@example.org"},
    {"mutt_envelope_from_and_dsn",
     {"-B8BITMIME", "-f", "alice@example.com", "-N", "failure,delay", "-R", "hdrs", "--", "bob@example.org",
      "carol@example.net"},
     Trouble::None, "rcpt=bob@example.org carol@example.net; f=alice@example.com; B=8BITMIME; N=FAILURE,DELAY; R=HDRS"},
    {"git_send_email", {"-i", "bob@example.org", "carol@example.net"}, Trouble::None, "rcpt=bob@example.org carol@example.net; i=1"},
    {"s_nail_without_default_arguments", {"--account", "work", "bob@example.org"}, Trouble::None,
     "settings=--account work; rcpt=bob@example.org"},
    {"cron", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root@example.org"}, Trouble::None,
     "rcpt=root@example.org; i=1; F=[CronDaemon]; B=8BITMIME; o=-oem"},
    {"mail_t_oi", {"-oi", "-t"}, Trouble::None, "t=1; i=1"},
    // Flag forms.
    {"clustered", {"-ti", "bob@example.org"}, Trouble::None, "rcpt=bob@example.org; t=1; i=1"},
    {"glued_sender", {"-falice@example.com", "b@x"}, Trouble::None, "rcpt=b@x; f=alice@example.com"},
    {"r_is_f", {"-r", "alice@example.com", "b@x"}, Trouble::None, "rcpt=b@x; f=alice@example.com"},
    {"same_sender_twice", {"-f", "a@x", "-r", "a@x", "b@x"}, Trouble::None, "rcpt=b@x; f=a@x"},
    {"glued_value_ends_cluster", {"-tfa@x", "b@x"}, Trouble::None, "rcpt=b@x; t=1; f=a@x"},
    {"empty_name", {"-F", "", "b@x"}, Trouble::None, "rcpt=b@x; F=[]"},
    {"dsn_never_envid", {"-N", "never", "-R", "full", "-V", "qid.123", "b@x"}, Trouble::None, "rcpt=b@x; N=NEVER; R=FULL; V=qid.123"},
    {"verbose_metoo_error_mode", {"-v", "-m", "-em", "-odb", "b@x"}, Trouble::None, "rcpt=b@x; v=1; o=-em -odb"},
    {"deliver_mode", {"-bm", "b@x"}, Trouble::None, "rcpt=b@x"},
    {"list_queue", {"-bp"}, Trouble::None, "action=list"},
    {"run_queue", {"-q"}, Trouble::None, "action=run"},
    {"run_queue_interval", {"-q30m"}, Trouble::None, "action=run; q=30m"},
    {"list_queue_long_form", {"--list-queue"}, Trouble::None, "action=list"},
    {"run_queue_long_form_due", {"--due", "--flush-queue"}, Trouble::None, "action=run; settings=--due"},
    {"run_queue_both_forms", {"--flush-queue", "-q"}, Trouble::None, "action=run"},
    {"settings_before_the_first_flag",
     {"--host", "mx.test", "--port=2525", "--trace", "-i", "-t", "--", "b@x"}, Trouble::None,
     "settings=--host mx.test --port=2525 --trace; rcpt=b@x; t=1; i=1"},
    {"no_arguments", {}, Trouble::None, ""},
    // sendmail's own flags that mean nothing to a relay client: accepted, no effect.
    {"ignored_flags",
     {"-Am", "-Ac", "-G", "-L", "tag", "-Ofoo=bar", "-X", "/tmp/log", "-h", "17", "-U", "-n", "-Gi", "b@x"}, Trouble::None,
     "rcpt=b@x; i=1; o=-Am -Ac -G -Ltag -Ofoo=bar -X/tmp/log -h17 -U -n -G"},
    {"smtp_session", {"-bs"}, Trouble::None, "action=smtp"},
    {"verify", {"-bv", "root", "b@x"}, Trouble::None, "action=verify; rcpt=root b@x"},
    {"newaliases", {"-bi"}, Trouble::None, "action=newaliases"},
    // Refusals: one line naming what was wrong, exit 64.
    {"unknown_flag", {"-x", "b@x"}, Trouble::Usage, "unknown sendmail flag -x"},
    {"unknown_flag_in_cluster", {"-tx"}, Trouble::Usage, "unknown sendmail flag -x in -tx"},
    {"lone_dash", {"-"}, Trouble::Usage, "unknown sendmail flag -"},
    {"missing_sender", {"-f"}, Trouble::Usage, "sendmail flag -f needs a value"},
    {"empty_sender", {"-f", "", "b@x"}, Trouble::Usage, "envelope sender (-f or -r) is empty"},
    {"two_senders", {"-f", "a@x", "-r", "c@y", "b@x"}, Trouble::Usage, "two envelope senders"},
    {"unknown_long_option", {"--bogus", "b@x"}, Trouble::Usage, "unknown option --bogus"},
    {"long_option_without_value", {"--host"}, Trouble::Usage, "option --host needs a value"},
    {"long_option_with_stray_value", {"--trace=1"}, Trouble::Usage, "option --trace does not take a value"},
    {"unsupported_mode", {"-bd"}, Trouble::Usage, "sendmail mode -bd is not supported"},
    {"unknown_A_value", {"-Ax", "b@x"}, Trouble::Usage, "-A takes m or c"},
    {"smtp_session_with_recipients", {"-bs", "b@x"}, Trouble::Usage, "-bs takes no recipients"},
    {"two_actions", {"-bp", "-q"}, Trouble::Usage, "give -bp or -q, not both"},
    {"queue_listing_with_recipients", {"-bp", "b@x"}, Trouble::Usage, "-bp takes no recipients"},
    {"queue_run_with_recipients", {"--flush-queue", "b@x"}, Trouble::Usage, "--flush-queue takes no recipients"},
    {"long_and_short_actions", {"--flush-queue", "-bp"}, Trouble::Usage, "give -bp or -q, not both"},
    {"flag_after_recipient", {"b@x", "-f", "a@x"}, Trouble::Usage, "flag -f after the recipients"},
    // Operands that mail programs copy from the message (git send-email's To: addresses) are never
    // qelmail options, and never recipients that start with "-".
    {"option_after_a_flag_runs_nothing", {"-i", "--password-cmd=touch pwned", "b@x"}, Trouble::Usage,
     "\"--password-cmd=touch pwned\" after a sendmail flag"},
    {"option_after_a_flag_redirects_nothing", {"-i", "--port=2632"}, Trouble::Usage, "\"--port=2632\" after a sendmail flag"},
    {"s_nail_mta_arguments_after_i",
     {"-i", "--account", "work", "-F", "Alice A", "-f", "alice@example.com", "--", "bob@example.org"}, Trouble::Usage,
     "\"--account\" after a sendmail flag"},
    {"option_between_flags", {"--host", "mx.test", "-i", "--port=2525", "--", "b@x"}, Trouble::Usage,
     "\"--port=2525\" after a sendmail flag"},
    {"long_queue_action_after_a_flag", {"-i", "--flush-queue"}, Trouble::Usage, "\"--flush-queue\" after a sendmail flag"},
    {"dash_recipient_after_dashes", {"--", "-odd@example.org", "b@x"}, Trouble::Usage,
     "recipient \"-odd@example.org\" starts with \"-\""},
    {"option_as_recipient_after_dashes", {"-i", "--", "--port=2632"}, Trouble::Usage,
     "recipient \"--port=2632\" starts with \"-\""},
    {"bad_dsn_notify", {"-N", "sometimes", "b@x"}, Trouble::Usage, "-N takes NEVER or a list"},
    {"never_with_others", {"-N", "never,success", "b@x"}, Trouble::Usage, "-N takes NEVER or a list"},
    {"bad_dsn_return", {"-R", "all", "b@x"}, Trouble::Usage, "-R takes FULL or HDRS"},
    {"bad_body_type", {"-B", "binary", "b@x"}, Trouble::Usage, "-B takes 7BIT or 8BITMIME"},
    {"bad_envelope_id", {"-V", "has space", "b@x"}, Trouble::Usage, "-V takes 1 to 100 printable characters"},
};

// Runs the test once for each row and names it after the label, as in
// Table/SendmailArgs.ParsesAsSendmailCallersExpect/clustered, so that a single row can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Table, SendmailArgs, ::testing::ValuesIn(kArgsCases),
                         [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.label); });

// ---- Address lists for the envelope ----

struct AddressCase {
    const char* label;
    // The text as it stands in a header field or an operand, so it may hold folded lines, display
    // names, comments and groups.
    std::string list;
    // An empty list with a null `refusal` is a valid result too: "undisclosed-recipients:;" is
    // accepted and yields no address.
    Strings addresses; // empty with `refusal` set: refused
    // Null means the list must be accepted; otherwise it is a part of the expected error. This
    // field alone decides which branch the test takes.
    const char* refusal;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.label; }

class EnvelopeAddresses : public ::testing::TestWithParam<AddressCase> {};

// Checks that only the bare addresses come out, in the order of the list, without names, comments
// or angle brackets. Anything left over after an address must refuse the list, so that text such
// as NOTIFY=SUCCESS cannot travel along with an address into the envelope.
TEST_P(EnvelopeAddresses, TakeTheAddrSpecAlone)
{
    const AddressCase& c = GetParam();
    Strings addresses;
    std::string error;
    // The second argument names the kind of address for the error text; the control_byte row
    // relies on it with "recipient address ...".
    const bool ok = envelope_addresses(c.list, "recipient", addresses, error);
    if (!c.refusal) {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(addresses, c.addresses);
    } else {
        // Does not stop the test, so the error text is checked as well when a list is wrongly
        // accepted.
        EXPECT_FALSE(ok) << join(addresses);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
}

// Commas inside quotes, comments and angle brackets do not separate items, and empty items are
// skipped. The too_long row has 250 letters plus the 7 octets of "@x.test", 257 in all and so
// above the limit of 254. The domain with \xC3\xBC is written as two adjacent literals because the
// c of "cher" is a hex digit and would otherwise be read as part of the escape. The control byte
// is expected in the error as the visible text \x01, not as the raw byte.
const AddressCase kAddressCases[] = {
    {"bare", "bob@example.org", {"bob@example.org"}, nullptr},
    {"list_with_names", " Bob Smith <bob@example.org>,\r\n\tcarol@example.net ", {"bob@example.org", "carol@example.net"}, nullptr},
    {"quoted_name_with_comma", "\"Smith, Bob\" <bob@example.org>", {"bob@example.org"}, nullptr},
    {"comment_as_name", "bob@example.org (Bob, the builder)", {"bob@example.org"}, nullptr},
    {"quoted_local_part", "\"bob smith\"@example.org", {"\"bob smith\"@example.org"}, nullptr},
    {"address_literal", "<bob@[IPv6:2001:db8::1]>", {"bob@[IPv6:2001:db8::1]"}, nullptr},
    {"group", "Team: a@x.test, B <b@y.test>;, c@z.test", {"a@x.test", "b@y.test", "c@z.test"}, nullptr},
    {"empty_group", "undisclosed-recipients:;", {}, nullptr},
    {"empty_items", "a@x.test,, ,b@y.test", {"a@x.test", "b@y.test"}, nullptr},
    {"parameters_after_angle", "<v@z.test> NOTIFY=SUCCESS", {}, "has text after an address: \"NOTIFY=SUCCESS\""},
    {"parameters_after_bare", "v@z.test NOTIFY=SUCCESS", {}, "has text after an address: \"NOTIFY=SUCCESS\""},
    {"two_angles", "<a@x> <b@y>", {}, "has text after an address: \"<b@y>\""},
    {"angle_inside_angle", "<a@x<b@y>>", {}, "inside the angle brackets"},
    {"empty_angle", "<>", {}, "an empty address"},
    {"unclosed_angle", "Bob <bob@example.org", {}, "lacks the closing \">\""},
    {"unclosed_quote", "\"Bob <bob@example.org>", {}, "without its closing quote"},
    {"control_byte", "bob\x01@example.org", {}, "recipient address \"bob\\x01@example.org\" contains a control"},
    {"too_long", std::string(250, 'a') + "@x.test", {}, "longer than 254 octets"},
    {"source_route", "<@relay.test:bob@example.org>", {}, "a source route"},
    {"idn_domain_as_a_label", "J\xC3\xB6rg <info@b\xC3\xBC" "cher.example>", {"info@xn--bcher-kva.example"}, nullptr},
};

// The labels have to be unique within this table only, since the fixture's name is part of the
// full test name.
INSTANTIATE_TEST_SUITE_P(Table, EnvelopeAddresses, ::testing::ValuesIn(kAddressCases),
                         [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.label); });

// ---- The message ----

struct MessageCase {
    const char* label;
    std::string input;
    Strings args; // the sendmail command line
    const char* sender;
    Trouble trouble;            // 0: prepared
    // Compared in full, so the place and order of added fields count as well as their text.
    std::string expected;  // prepared: the message, added Date and Message-ID shown as DATE and ID;
                           // refused: a part of the error
    Strings recipients;
};

// The Date and Message-ID lines this run added, in a fixed form.
std::string normalised(const std::string& message)
{
    // Matches only a day of two digits. The rows' own dates say "1 Oct", so a Date or Resent-Date
    // that came with the message is left as it is, and replacing it by mistake would show up as
    // DATE. The patterns are static because compiling a regex is slow and they never change.
    static const std::regex date("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} "
                                 "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n");
    // Only an identifier of 32 lower-case hex digits counts as added, so a message's own <1@x>
    // stays visible. The group captures the domain.
    static const std::regex id("Message-ID: <[0-9a-f]{32}@([^>\r\n]+)>\r\n");
    return std::regex_replace(std::regex_replace(message, date, "Date: DATE\r\n"), id, "Message-ID: <ID@$1>\r\n");
}

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class PrepareMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(PrepareMessage, ChangesOnlyWhatItMust)
{
    const MessageCase& c = GetParam();
    SendmailRequest request;
    const Problem parsed = parse_sendmail_args(c.args, test_arity, request);
    ASSERT_TRUE(parsed.ok()) << parsed.line;
    PreparedMessage prepared;
    const Problem p = prepare_message(c.input, request, c.sender, prepared);
    if (c.trouble == Trouble::None) {
        ASSERT_TRUE(p.ok()) << p.line;
        EXPECT_EQ(normalised(prepared.message), c.expected);
        EXPECT_EQ(prepared.recipients, c.recipients);
    } else {
        ASSERT_FALSE(p.ok()) << prepared.message;
        EXPECT_EQ(p.trouble, c.trouble);
        EXPECT_NE(p.line.find(c.expected), std::string::npos) << p.line;
        EXPECT_EQ(p.line.find('\n'), std::string::npos) << p.line;
    }
}

// Has From, Date and Message-Id, so nothing needs adding and the message must come out byte for
// byte. The spelling Message-Id also checks that field names are compared without regard to case.
// The blank line is left to the rows. It must stay above the table, which copies it while the
// file's globals are initialised in order.
const std::string kFullHead = "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: s\r\n"
                              "Date: Tue, 1 Oct 2024 10:00:00 +0200\r\nMessage-Id: <1@example.com>\r\n";

const MessageCase kMessageCases[] = {
    {"complete_message_goes_out_as_read", kFullHead + "\r\nbody\r\n", {"--", "bob@example.org"}, "alice@example.com", Trouble::None,
     kFullHead + "\r\nbody\r\n", {"bob@example.org"}},
    {"lf_becomes_crlf",
     "From: a@x.test\nSubject: s\nDate: Tue, 1 Oct 2024 10:00:00 +0200\nMessage-ID: <1@x>\n\nline 1\r\nline 2\rline 3\n",
     {"b@y.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nSubject: s\r\nDate: Tue, 1 Oct 2024 10:00:00 +0200\r\nMessage-ID: <1@x>\r\n\r\nline 1\r\nline 2\r\nline 3\r\n",
     {"b@y.test"}},
    {"date_and_message_id_added", "From: a@x.test\nSubject: s\n\nbody\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nSubject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\nbody\r\n", {"b@y.test"}},
    {"from_added_from_sender", "Subject: s\n\nbody\n", {"b@y.test"}, "Alice <a@x.test>", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: Alice <a@x.test>\r\n\r\nbody\r\n", {"b@y.test"}},
    {"from_added_with_the_a_label", "Subject: s\n\nbody\n", {"b@y.test"}, "J\xC3\xB6rg <j@b\xC3\xBC" "cher.example>", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@xn--bcher-kva.example>\r\n"
     "From: =?UTF-8?B?SsO2cmc=?= <j@xn--bcher-kva.example>\r\n\r\nbody\r\n",
     {"b@y.test"}},
    {"from_with_name_from_F", "Subject: s\n\nbody\n", {"-F", "Alice A", "b@y.test"}, "a@x.test", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: Alice A <a@x.test>\r\n\r\nbody\r\n", {"b@y.test"}},
    {"F_name_with_specials_quoted", "Subject: s\n\nbody\n", {"-F", "Smith, \"Bob\"", "b@y.test"}, "a@x.test", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: \"Smith, \\\"Bob\\\"\" <a@x.test>\r\n\r\nbody\r\n",
     {"b@y.test"}},
    {"F_name_non_ascii_encoded", "Subject: s\n\nbody\n", {"-F", "Zo\xC3\xAB", "b@y.test"}, "a@x.test", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: =?UTF-8?B?Wm/Dqw==?= <a@x.test>\r\n\r\nbody\r\n",
     {"b@y.test"}},
    {"F_ignored_when_from_present", kFullHead + "\r\nbody\r\n", {"-F", "Other", "b@y.test"}, "a@x.test", Trouble::None,
     kFullHead + "\r\nbody\r\n", {"b@y.test"}},
    {"bcc_removed_with_continuation_lines_without_t",
     "From: a@x.test\nBcc: c@z.test,\n  d@z.test\nTo: b@y.test\nbcc : e@z.test\nResent-Bcc: f@z.test\nSubject: s\n"
     "Date: Tue, 1 Oct 2024 10:00:00 +0200\nMessage-ID: <1@x>\n\nBcc: stays in the body\n",
     {"b@y.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nTo: b@y.test\r\nSubject: s\r\nDate: Tue, 1 Oct 2024 10:00:00 +0200\r\nMessage-ID: <1@x>\r\n"
     "\r\nBcc: stays in the body\r\n",
     {"b@y.test"}},
    {"t_reads_to_cc_bcc_and_adds_operands",
     "From: a@x.test\nTo: Bob <b@y.test>, \"Smith, C\" <c@y.test>\nCc: team: d@y.test, b@y.test;\n"
     "Bcc: e@z.test\n\nbody\n",
     {"-t", "-i", "f@z.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nTo: Bob <b@y.test>, \"Smith, C\" <c@y.test>\r\nCc: team: d@y.test, b@y.test;\r\n"
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\nbody\r\n",
     {"f@z.test", "b@y.test", "c@y.test", "d@y.test", "e@z.test"}},
    // A resent message (RFC 5322 section 3.6.6) goes to the newest resent block's recipients.
    {"t_resent_fields_replace_to_cc_bcc",
     "Resent-From: r@x.test\nResent-To: n@y.test, b@y.test\nResent-Cc: m@y.test\nResent-Bcc: h@z.test\n"
     "Resent-Date: Tue, 1 Oct 2024 10:00:00 +0200\nResent-To: o@y.test\nResent-From: older@x.test\n"
     "Resent-To: older@y.test\nReceived: from x by y; Mon, 30 Sep 2024 10:00:00 +0200\n"
     "From: a@x.test\nTo: b@y.test\nCc: c@y.test\nSubject: s\n\nbody\n",
     {"-t"}, "a@x.test", Trouble::None,
     "Resent-From: r@x.test\r\nResent-To: n@y.test, b@y.test\r\nResent-Cc: m@y.test\r\n"
     "Resent-Date: Tue, 1 Oct 2024 10:00:00 +0200\r\nResent-To: o@y.test\r\nResent-From: older@x.test\r\n"
     "Resent-To: older@y.test\r\nReceived: from x by y; Mon, 30 Sep 2024 10:00:00 +0200\r\n"
     "From: a@x.test\r\nTo: b@y.test\r\nCc: c@y.test\r\nSubject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n"
     "\r\nbody\r\n",
     {"n@y.test", "b@y.test", "m@y.test", "h@z.test", "o@y.test"}},
    {"t_folded_to", "From: a@x.test\nTo: b@y.test,\n\tc@y.test\nSubject: s\n\nbody\n", {"-t"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nTo: b@y.test,\r\n\tc@y.test\r\nSubject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\nbody\r\n",
     {"b@y.test", "c@y.test"}},
    {"only_bcc_header", "Bcc: c@z.test\n\nbody\n", {"-t"}, "a@x.test", Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\nbody\r\n", {"c@z.test"}},
    {"header_only_without_line_end", "Subject: s", {"b@y.test"}, "a@x.test", Trouble::None,
     "Subject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n", {"b@y.test"}},
    {"body_bytes_kept_and_line_end_added",
     kFullHead + "\r\n.\r\n..\r\nFrom here\r\n\xC3\xA9\t \r\n\r\nlast line without end", {"b@y.test"}, "a@x.test", Trouble::None,
     kFullHead + "\r\n.\r\n..\r\nFrom here\r\n\xC3\xA9\t \r\n\r\nlast line without end\r\n", {"b@y.test"}},
    {"obsolete_space_before_colon_kept", "Subject : s\nFrom: a@x.test\n\nbody\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "Subject : s\r\nFrom: a@x.test\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\nbody\r\n", {"b@y.test"}},
    {"mbox_from_line_dropped",
     "From 8878620aa Mon Sep 17 00:00:00 2001\n" + std::string("From: a@x.test\nSubject: [PATCH] s\n\n---\n"),
     {"b@y.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nSubject: [PATCH] s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\n---\r\n", {"b@y.test"}},
    {"from_field_not_taken_for_mbox_line", "From: a@x.test\nSubject: s\n\nFrom me\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "From: a@x.test\r\nSubject: s\r\nDate: DATE\r\nMessage-ID: <ID@x.test>\r\n\r\nFrom me\r\n", {"b@y.test"}},
    // Input that does not start with a header section is the body, under the fields a message needs.
    {"no_header_section_is_the_body", "backup done: 42 files\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\nbackup done: 42 files\r\n", {"b@y.test"}},
    {"a_field_then_a_line_that_is_none", "Status: OK\nall fine\n\nFrom: stays\r\n", {"b@y.test"}, "a@x.test",
     Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\nStatus: OK\r\nall fine\r\n\r\nFrom: stays\r\n",
     {"b@y.test"}},
    {"starts_with_blank_line", "\nSubject: s\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\nSubject: s\r\n", {"b@y.test"}},
    {"starts_with_continuation", " Subject: s\n\nbody\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\n Subject: s\r\n\r\nbody\r\n", {"b@y.test"}},
    {"a_bare_cr_in_a_body_without_header", "done\rok\n", {"b@y.test"}, "a@x.test", Trouble::None,
     "Date: DATE\r\nMessage-ID: <ID@x.test>\r\nFrom: a@x.test\r\n\r\ndone\r\nok\r\n", {"b@y.test"}},
    // Refusals: nothing to send.
    {"mbox_from_line_alone", "From 8878620aa Mon Sep 17 00:00:00 2001\n", {"b@y.test"}, "a@x.test", Trouble::BadData,
     "the message on standard input is empty", {}},
    {"empty_message", "", {"b@y.test"}, "a@x.test", Trouble::BadData, "the message on standard input is empty", {}},
    {"t_without_a_header_section", "Status: OK\nall fine\n", {"-t"}, "a@x.test", Trouble::Usage,
     "no recipients: the message has no header section, so no To, Cc or Bcc (line 2 is not a header field: "
     "\"all fine\")", {}},
    {"no_recipients", "Subject: s\n\nbody\n", {}, "a@x.test", Trouble::Usage, "no recipients: give them as arguments", {}},
    {"t_without_addresses", "To: undisclosed-recipients:;\n\nbody\n", {"-t"}, "a@x.test", Trouble::Usage,
     "no recipients: the message has no To, Cc or Bcc address", {}},
    {"t_resent_without_resent_recipients", "Resent-From: r@x.test\nTo: b@y.test\n\nbody\n", {"-t"}, "a@x.test",
     Trouble::Usage, "the message was resent, and its newest Resent- fields have no Resent-To", {}},
    {"t_smuggled_parameters", "To: <v@z.test> NOTIFY=SUCCESS\n\nbody\n", {"-t"}, "a@x.test", Trouble::BadData,
     "recipient address \"<v@z.test> NOTIFY=SUCCESS\" has text after an address", {}},
    {"operand_with_space", "Subject: s\n\nbody\n", {"b@y.test c@y.test"}, "a@x.test", Trouble::BadData,
     "recipient address \"b@y.test c@y.test\" has text after an address", {}},
    {"no_sender", "Subject: s\n\nbody\n", {"b@y.test"}, "", Trouble::Usage, "no sender", {}},
    {"two_senders", "Subject: s\n\nbody\n", {"b@y.test"}, "a@x.test, c@x.test", Trouble::BadData,
     "it must be exactly one address", {}},
    {"bare_cr_in_a_header_field", "From: a@x.test\nSubject: hi\rBcc: spy@evil.test\n\nbody\rstays\n", {"b@y.test"},
     "a@x.test", Trouble::BadData, "line 2 of the header section holds a CR without an LF after it", {}},
    {"bare_cr_ending_a_header_line", "From: a@x.test\r\r\nSubject: s\n\nbody\n", {"b@y.test"}, "a@x.test",
     Trouble::BadData, "line 1 of the header section holds a CR without an LF after it", {}},
    {"F_with_control_byte", "Subject: s\n\nbody\n", {"-F", "A\rB", "b@y.test"}, "a@x.test", Trouble::BadData,
     "the sender's name (-F) holds a control character", {}},
};

// A new row in the table becomes a test of its own without further registration.
INSTANTIATE_TEST_SUITE_P(Table, PrepareMessage, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.label); });

} // namespace
