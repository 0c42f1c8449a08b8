// Writes the delivery log's lines: "key=value" fields in a fixed order, free text quoted and
// escaped, one write(2) per line so that lines of processes logging at once never interleave.
#include "delivery/log.h"

#include "files/file_trust.h"
#include "settings/tls_mode.h"

#include "sendmail/sendmail.h"
#include "qelmail/QelSmtpMail.h"
#include "text/ascii.h"
#include "text/mail_text.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace qelmail {

namespace {

const char* tls_name(const Settings& s) { return tls_mode_name(CQelSmtpMail::EffectiveTlsMode(s.tls, s.port, s.protocol)); }

} // namespace

std::string message_id_field(const std::string& message)
{
    for (std::size_t at = 0; at < message.size();) {
        std::size_t end = message.find("\r\n", at);
        end = end == std::string::npos ? message.size() : end;
        if (end == at)
            break; // the end of the header section
        if (starts_with_nocase(message.substr(at, 11), "Message-ID:"))
            return trim(message.substr(at + 11, end - at - 11));
        at = end + 2;
    }
    return "";
}

namespace {

struct Facility {
    const char* name;
    int value;
};
const Facility kFacilities[] = {{"mail", LOG_MAIL},     {"user", LOG_USER},     {"daemon", LOG_DAEMON},
                                {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
                                {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
                                {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};

void warn(const std::string& log, const std::string& reason)
{
    std::fprintf(stderr, "qelmail: cannot write the delivery log %s: %s\n", log.c_str(), reason.c_str());
}

// The envelope form of an address list as given (an option's "Bob <bob@x>"), or the text itself
// when it cannot be read.
std::vector<std::string> envelope_forms(const std::vector<std::string>& lists)
{
    std::vector<std::string> out;
    for (const std::string& list : lists) {
        std::vector<std::string> addresses;
        std::string ignored;
        if (envelope_addresses(list, "recipient", addresses, ignored))
            out.insert(out.end(), addresses.begin(), addresses.end());
        else
            out.push_back(list);
    }
    return out;
}

} // namespace

std::string fix_message_id(CQelSmtpMail& mail, const Settings& s)
{
    const std::vector<std::string> sender = envelope_forms({s.from});
    const std::string id = new_message_id(sender.empty() ? s.from : sender.front());
    if (!id.empty())
        mail.SetMessageId(id);
    return id;
}

std::string log_time_text(const std::string& format, std::time_t when)
{
    std::tm parts{};
    char text[kMaxLogTimeText + 1] = {};
    if (!::localtime_r(&when, &parts) || std::strftime(text, sizeof text, format.c_str(), &parts) == 0)
        return "";
    return text;
}

bool syslog_facility_of(const std::string& name, int& facility)
{
    std::string plain = name;
    if (starts_with_nocase(plain, "LOG_"))
        plain.erase(0, 4);
    for (const Facility& f : kFacilities)
        if (strcasecmp(plain.c_str(), f.name) == 0) {
            facility = f.value;
            return true;
        }
    return false;
}

std::string syslog_facility_list()
{
    std::string out;
    for (const Facility& f : kFacilities)
        out += std::string(out.empty() ? "" : &f == &kFacilities[std::size(kFacilities) - 1] ? " or " : ", ") + f.name;
    return out;
}

std::string format_log_line(const DeliveryLogLine& l, std::time_t when, const std::string& timeFormat)
{
    std::string to;
    for (const std::string& r : l.recipients)
        to += (to.empty() ? "" : ",") + r;
    std::string line = when ? log_time_text(timeFormat, when) + " " : "";
    line += l.action + " account=" + (l.account.empty() ? "default" : quote_for_error(l.account)) +
            " server=" + quote_for_error(l.server) + " tls=" + l.tls + " from=" + quote_for_error(l.sender) +
            " to=" + quote_for_error(to);
    if (l.size)
        line += " size=" + std::to_string(l.size);
    if (!l.messageId.empty())
        line += " message-id=" + quote_for_error(l.messageId);
    if (!l.reply.empty())
        line += " reply=" + quote_for_error(l.reply);
    return line + " " + l.outcome;
}

DeliveryLogLine log_line_for(const CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope,
                             const std::string& messageId)
{
    DeliveryLogLine l;
    l.action = "send";
    l.account = envelope.account;
    l.server = s.host + ":" + s.port;
    l.tls = tls_name(s);
    const std::vector<std::string> sender = envelope_forms({envelope.sender});
    l.sender = sender.size() == 1 ? sender.front() : envelope.sender;
    l.recipients = envelope_forms(envelope.recipients);
    const std::string& message = mail.GetMessage();
    l.size = message.empty() ? mail.GetMessageSize() : message.size();
    l.messageId = message.empty() ? messageId : message_id_field(message);
    return l;
}

void write_delivery_log(const Settings& s, const DeliveryLogLine& line)
{
    if (s.log.empty())
        return;
    if (s.log == "syslog") {
        ::openlog("qelmail", LOG_PID, s.syslogFacility);
        // A mail sent to everyone is news; a refusal, a queued mail or a failure is a warning.
        const bool clean = line.outcome == "sent" && (line.reply.empty() || line.reply[0] == '2');
        ::syslog(clean ? LOG_INFO : LOG_WARNING, "%s", format_log_line(line, 0).c_str());
        ::closelog();
        return;
    }
    const std::string text = format_log_line(line, std::time(nullptr), s.logTimeFormat) + "\n";
    // A file the user could trust as settings, reached from a trusted parent; private when made.
    std::string error;
    const int fd = open_trusted_append(s.log, "delivery log", error);
    if (fd < 0) {
        std::fprintf(stderr, "qelmail: %s; nothing was logged\n", error.c_str());
        return;
    }
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote != static_cast<ssize_t>(text.size()))
        warn(s.log, wrote < 0 ? std::strerror(errno) : "the line was cut short");
    ::close(fd);
}

} // namespace qelmail
