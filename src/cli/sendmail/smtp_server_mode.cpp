// The -bs session: reads SMTP commands and mail data from standard input (bounded lines, bounded
// waits), answers on standard output, and relays each mail it accepts through the account.
#include "sendmail/smtp_server_mode.h"

#include "delivery/exit_status.h"
#include "sendmail/aliases.h"
#include "sendmail/local_identity.h"
#include "sendmail/sendmail_mode.h"
#include "sendmail/smtp_input.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelmail {

namespace {

constexpr std::size_t kMaxCommandLine = 512;  // RFC 5321 section 4.5.3.1.4, CR LF included
constexpr std::size_t kMaxRecipients = 1000;
constexpr int kMaxErrors = 20;                // then the session is closed
const char* const kNullSender = "<>";          // the reverse-path of MAIL FROM:<>, as the mail class takes it

// One reply line: no control byte of ours or of a server's text reaches the client raw.
std::string reply_text(const std::string& text)
{
    std::string out;
    // CR and LF become spaces too, so the result holds no line break. Bytes from 0x80 up pass
    // unchanged.
    for (char c : text.substr(0, 400))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}

// The reply to the end of the data for a mail that was neither sent nor queued. Only the message
// itself (65), a recipient nothing resolves (67) and a server's refusal for good (69) are
// permanent; anything else (a password command that failed, a key or a secret that cannot be read,
// a spool or queue that cannot be written, a temporary failure) may succeed later, so the client
// keeps the mail and tries again.
std::string failure_reply(const DeliveryOutcome& outcome)
{
    if (outcome.trouble != Trouble::BadData && outcome.trouble != Trouble::NoUser && outcome.trouble != Trouble::Unavailable)
        return "451 4.3.0 " + outcome.reason;
    const long code = outcome.smtpCode >= 500 && outcome.smtpCode <= 599 ? outcome.smtpCode : 554;
    return std::to_string(code) + " 5.0.0 " + outcome.reason;
}

// The reply to the end of the data for a mail the server took for some of its `asked` recipients
// only (--allow-partial). One reply answers for the whole mail, so 250 comes only when each
// refused recipient is held in the queue; when any is neither delivered nor queued, the reply is
// 554, so that the client returns the mail to its sender rather than drop it, and it names those
// recipients and says the others have the mail (the sender sends it again to those alone).
std::string partial_reply(const DeliveryOutcome& outcome, std::size_t asked)
{
    constexpr std::size_t kNamed = 20; // recipients named one a line, then a count
    std::string lines;
    std::size_t lost = 0;
    for (const auto& [address, reply] : outcome.refused) {
        if (std::find(outcome.queuedFor.begin(), outcome.queuedFor.end(), address) != outcome.queuedFor.end())
            continue;
        if (++lost <= kNamed)
            lines += "554 5.0.0 not delivered to " + address + ": " + reply + "\n";
    }
    const std::size_t queued = outcome.refused.size() - lost;
    const std::string done = "delivered to " + std::to_string(asked - outcome.refused.size()) + " of " +
                             std::to_string(asked) + " recipients" +
                             (queued ? ", queued for " + std::to_string(queued) + " the server cannot take it for yet" : "");
    if (lost == 0)
        return "250 2.0.0 " + done;
    if (lost > kNamed)
        lines += "554 5.0.0 and " + std::to_string(lost - kNamed) + " more not delivered\n";
    return lines + "554 5.0.0 " + done + ": send it again to the ones above alone";
}

// Ignores case, as SMTP keywords do: "from:" matches "FROM:".
bool starts_with(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string local_host_name()
{
    // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
    // short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

class Session {
public:
    Session(const Settings& s, const SendmailRequest& r, const SenderSettings& settingsFor)
        : m_settings(s), m_request(r), m_settingsFor(settingsFor), m_names(s)
    {
    }
    Trouble Run();

private:
    bool Say(const std::string& lines); // one or more "code text" lines, '\n' between them
    void Reset();
    bool Command(const std::string& line);
    bool Mail(const std::string& args);
    bool Recipient(const std::string& args);
    bool Data();
    std::string Relay(const std::string& head, MailData& data);
    bool Path(const std::string& args, const char* keyword, std::string& path, std::string& rest);

    const Settings& m_settings;
    const SendmailRequest& m_request;
    const SenderSettings& m_settingsFor;
    Settings m_mailSettings; // the account of the mail under way, chosen by its sender
    LocalNameResolver m_names;
    SmtpInput m_in;
    const std::string m_host = local_host_name();
    bool m_inMail = false;
    std::string m_sender;
    std::vector<std::string> m_recipients;
    int m_errors = 0;
    Trouble m_trouble = Trouble::None; // what the session ends with
    bool m_done = false;
};

bool Session::Say(const std::string& lines)
{
    std::string out;
    for (std::size_t at = 0; at <= lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        std::string line = lines.substr(at, end - at);
        if (end < lines.size() && line.size() > 3)
            line[3] = '-';
        out += reply_text(line) + "\r\n";
        at = end + 1;
    }
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t wrote = ::write(1, out.data() + done, out.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            m_trouble = Trouble::Io;
            m_done = true;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void Session::Reset()
{
    // m_mailSettings can stay as it is: it is used only after a MAIL was accepted, and that MAIL
    // has filled it anew.
    m_inMail = false;
    m_sender.clear();
    m_recipients.clear();
}

// "FROM:<path> params" (or "TO:"): the path without its angle brackets and the parameters.
bool Session::Path(const std::string& args, const char* keyword, std::string& path, std::string& rest)
{
    if (!starts_with(args, keyword))
        return false;
    std::size_t at = std::strlen(keyword);
    while (at < args.size() && args[at] == ' ')
        ++at; // some clients write "MAIL FROM: <a@b>"
    if (at >= args.size() || args[at] != '<')
        return false;
    const std::size_t close = args.find('>', at);
    if (close == std::string::npos)
        return false;
    // "FROM:<a@b> SIZE=100" gives the path "a@b" and the rest " SIZE=100"; "FROM:<>" gives an
    // empty path.
    path = args.substr(at + 1, close - at - 1);
    rest = args.substr(close + 1);
    // Text stuck to the bracket, as in "<a@b>x", is refused. The rest keeps its leading space,
    // which the parameter loop in Mail relies on.
    return rest.empty() || rest[0] == ' ';
}

bool Session::Mail(const std::string& args)
{
    std::string path, params;
    if (m_inMail)
        return Say("503 5.5.1 a mail is already under way: RSET first");
    if (!Path(args, "FROM:", path, params))
        return Say("501 5.5.4 MAIL wants FROM:<address>");
    for (std::size_t at = 0; at < params.size();) {
        const std::size_t end = std::min(params.find(' ', at + 1), params.size());
        const std::string param = params.substr(at, end - at);
        at = end;
        if (param == " " || param.empty())
            continue;
        const std::string p = param.substr(1);
        if (!starts_with(p, "SIZE=") && strcasecmp(p.c_str(), "BODY=8BITMIME") != 0 &&
            strcasecmp(p.c_str(), "BODY=7BIT") != 0)
            return Say("555 5.5.4 MAIL parameter " + p + " is not supported");
        if (starts_with(p, "SIZE=") && std::strtoull(p.c_str() + 5, nullptr, 10) > m_settings.maxSize)
            return Say("552 5.3.4 the message is larger than " + std::to_string(m_settings.maxSize) + " octets");
    }
    // MAIL FROM:<> is a notification (RFC 5321 section 4.5.5): it keeps the null reverse-path, so
    // that nothing ever answers it, and goes with the account for no particular sender.
    std::vector<std::string> addresses;
    std::string error;
    if (!path.empty() && (!envelope_addresses(complete_sender(path, m_settings.mailDomain), "sender", addresses, error) ||
                          addresses.size() != 1))
        return Say("553 5.1.7 " + (error.empty() ? "the sender must be one address" : error));
    if (Problem p = m_settingsFor(path.empty() ? "" : addresses.front(), m_mailSettings); !p.ok())
        return Say("553 5.7.1 " + p.line);
    m_sender = path.empty() ? kNullSender : addresses.front();
    if (Problem p = ruled_sender(m_mailSettings.senderRule, m_sender, "MAIL FROM"); !p.ok())
        return Say("553 5.7.1 " + p.line);
    m_inMail = true;
    return Say("250 2.1.0 sender ok");
}

bool Session::Recipient(const std::string& args)
{
    std::string path, params;
    if (!m_inMail)
        return Say("503 5.5.1 MAIL first");
    if (!Path(args, "TO:", path, params))
        return Say("501 5.5.4 RCPT wants TO:<address>");
    if (!params.empty())
        return Say("555 5.5.4 RCPT parameters are not supported");
    if (m_recipients.size() >= kMaxRecipients)
        return Say("452 4.5.3 too many recipients");
    std::vector<std::string> addresses;
    if (Problem p = m_names.Resolve(path, addresses); !p.ok())
        return Say((p.trouble == Trouble::NoUser ? "550 5.1.1 " : "553 5.1.3 ") + p.line);
    if (addresses.empty())
        return Say("553 5.1.3 no address in <" + path + ">");
    for (const std::string& address : addresses)
        if (std::find(m_recipients.begin(), m_recipients.end(), address) == m_recipients.end())
            m_recipients.push_back(address);
    return Say("250 2.1.5 recipient ok");
}

// The mail data (see MailData): its header section is prepared in memory, and its body streams
// into the spool as the delivery reads it. The reply comes once the data has ended: the data's
// fault if it has one, else what came of the delivery. A client that goes away before the end
// sends nothing.
bool Session::Data()
{
    if (!m_inMail || m_recipients.empty())
        return Say("503 5.5.1 " + std::string(m_inMail ? "RCPT" : "MAIL") + " first");
    if (!Say("354 end the data with <CR><LF>.<CR><LF>"))
        return false;
    MailData data(m_in, m_settings.maxSize);
    std::string head, reply;
    if (data.ReadHead(head))
        reply = Relay(head, data);
    std::string().swap(head);
    if (!data.Drain()) {
        if (!data.LossTold())
            std::fprintf(stderr, "qelmail: %s\n", data.LossText().c_str());
        m_trouble = Trouble::Temporary;
        m_done = true;
        return false;
    }
    Reset();
    return Say(data.Fault().empty() ? reply : data.Fault());
}

// Prepares and delivers the mail whose header section is `head` and whose body the delivery reads
// from `data`; the reply to the end of its data.
std::string Session::Relay(const std::string& head, MailData& data)
{
    SendmailRequest request = m_request;
    request.recipients = m_recipients;
    request.recipientsFromHeaders = false;
    PreparedMessage prepared;
    // A notification's header gets the account's address where it lacks a From field.
    const bool notification = m_sender == kNullSender;
    if (Problem p = prepare_message(head, request, notification ? m_mailSettings.from : m_sender, prepared, nullptr,
                                    m_mailSettings.headerRules, &m_mailSettings.senderRule);
        !p.ok())
        return "554 5.6.0 " + p.line;
    if (notification)
        prepared.sender = kNullSender;
    BodyInput body;
    body.follows = data.BodyFollows();
    body.limit = UINT64_MAX; // the data keeps its own
    body.source = [&data](char* block, std::size_t capacity, std::size_t& got, std::string& e) {
        return data.ReadBody(block, capacity, got, e);
    };
    DeliveryOutcome outcome;
    const Trouble trouble = deliver_prepared(m_mailSettings, prepared, request, &outcome, &body);
    if (trouble != outcome.trouble || (trouble != Trouble::None && outcome.reason.empty())) {
        // What the delivery returned is the truth; the outcome only words it.
        outcome.trouble = trouble;
        outcome.reason = "the mail was neither sent nor queued (exit " + std::to_string(exit_status_of(trouble)) + ")";
    }
    if (!outcome.refused.empty()) // sent, but not to all
        return partial_reply(outcome, m_recipients.size());
    if (outcome.trouble == Trouble::None && !outcome.queueId.empty())
        return "250 2.0.0 queued as " + outcome.queueId + ": the server cannot take it yet";
    if (outcome.trouble == Trouble::None)
        return "250 2.0.0 sent";
    return failure_reply(outcome);
}

bool Session::Command(const std::string& line)
{
    // Without a space the whole line is the verb. "DATA " with a trailing space still has empty
    // arguments and is accepted.
    const std::string verb = line.substr(0, line.find(' '));
    const std::string args = verb.size() < line.size() ? line.substr(verb.size() + 1) : "";
    auto is = [&verb](const char* name) { return strcasecmp(verb.c_str(), name) == 0; };
    // A greeting in mid-session drops the mail under way. The size announced is the limit that
    // Mail and Data enforce.
    if (is("EHLO"))
        return Reset(), Say("250 " + m_host + " qelmail\n250 PIPELINING\n250 8BITMIME\n250 SIZE " +
                            std::to_string(m_settings.maxSize) + "\n250 ENHANCEDSTATUSCODES");
    if (is("HELO"))
        return Reset(), Say("250 " + m_host + " qelmail");
    if (is("MAIL"))
        return Mail(args);
    if (is("RCPT"))
        return Recipient(args);
    if (is("DATA"))
        return args.empty() ? Data() : Say("501 5.5.4 DATA takes no arguments");
    if (is("RSET"))
        return Reset(), Say("250 2.0.0 reset");
    if (is("NOOP"))
        return Say("250 2.0.0 ok");
    // Ends the session even if the reply cannot be written; Say has then set the status that Run
    // returns.
    if (is("QUIT")) {
        Say("221 2.0.0 bye");
        m_done = true;
        return true;
    }
    if (is("VRFY"))
        return Say("252 2.5.2 not verified here; try RCPT");
    if (is("HELP"))
        return Say("214 2.0.0 EHLO HELO MAIL RCPT DATA RSET NOOP QUIT");
    ++m_errors;
    return Say("502 5.5.1 command not implemented");
}

Trouble Session::Run()
{
    if (!Say("220 " + m_host + " qelmail ESMTP relay through " + m_settings.host))
        return m_trouble;
    while (!m_done) {
        std::string line;
        bool tooLong = false, bareLf = false;
        const SmtpInput::Result got = m_in.ReadLine(kMaxCommandLine, line, tooLong, bareLf);
        if (got == SmtpInput::Result::Stalled) {
            Say("421 4.4.2 no command for five minutes; closing");
            return Trouble::Temporary;
        }
        if (got == SmtpInput::Result::End)
            return m_inMail ? Trouble::Temporary : m_trouble;
        if (tooLong || line.size() > kMaxCommandLine - 2) {
            ++m_errors;
            Say("500 5.5.2 command line longer than 512 octets");
        } else if (bareLf) {
            ++m_errors;
            Say("500 5.5.2 bare LF: commands end with CR LF");
        } else {
            Command(line);
        }
        if (m_errors >= kMaxErrors) {
            Say("421 4.7.0 too many errors; closing");
            return Trouble::Usage;
        }
    }
    return m_trouble;
}

} // namespace

Trouble run_smtp_session(const Settings& s, const SendmailRequest& request, const SenderSettings& settingsFor)
{
    // A client that went away is an error from write(2), not a signal: SIGPIPE is caught at start-up.
    Session session(s, request, settingsFor);
    return session.Run();
}

void refuse_smtp_session(const std::string& reason)
{
    // Needs no Session, so it works without usable settings. reply_text keeps the reason on one
    // line.
    const std::string line = "421 4.3.0 qelmail cannot relay: " + reply_text(reason) + "\r\n";
    if (::write(1, line.data(), line.size()) < 0) {
        // the client is gone: nothing more to tell it
    }
}

} // namespace qelmail
