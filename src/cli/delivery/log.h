// The delivery log: one line per mail sent, refused or queued, and per queue action, in a file or
// in syslog (identifier "qelmail", the facility the settings name), where administrators look for what the
// machine sent. A line never holds a secret; text from a server or a message is escaped.
#ifndef QELMAIL_LOG_H
#define QELMAIL_LOG_H

#include "queue/queue.h"
#include "settings/settings.h"

#include "qelmail/QelSmtpMail.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace qelmail {

// ISO 8601 with the zone's offset: 2027-01-02T19:05:30+0000.
constexpr char kDefaultLogTimeFormat[] = "%Y-%m-%dT%H:%M:%S%z";
constexpr std::size_t kMaxLogTimeText = 200;

struct DeliveryLogLine {
    std::string action;  // "send", or "flush ID" for a queued mail
    std::string account; // the accounts file's section, empty: none named
    std::string server;  // host:port
    std::string tls;     // implicit, starttls or none
    std::string sender;
    std::vector<std::string> recipients;
    std::uint64_t size = 0; // octets of the message; 0: not known (a message streamed as composed)
    std::string messageId;
    std::string reply;   // the failure's line (the server's reply in it), empty when sent
    std::string outcome; // "sent", "exit 75", "queued as ID", "stays queued", "failed for good"
};

// The line for one event, without a line end; `when` is its local time for a file, written as
// `timeFormat` (strftime(3)) says (syslog dates its lines itself: `when` 0 leaves the time out).
std::string format_log_line(const DeliveryLogLine& line, std::time_t when,
                            const std::string& timeFormat = kDefaultLogTimeFormat);

// `when` in local time as strftime(3) writes it with `format`; "" when that gives nothing or
// more than kMaxLogTimeText characters.
std::string log_time_text(const std::string& format, std::time_t when);

// A syslog facility by name: "mail", "user", "daemon", "local0" ... "local7", with or without
// "LOG_" in front, in any case. False for any other name.
bool syslog_facility_of(const std::string& name, int& facility);
// Those names, as a line lists them.
std::string syslog_facility_list();

// The line for a mail handled with settings `s` to `envelope` (the message, when held, gives its
// size and Message-ID; else `messageId`), with its outcome to be filled in.
DeliveryLogLine log_line_for(const CQelSmtpMail& mail, const Settings& s, const QueueEnvelope& envelope,
                             const std::string& messageId = "");

// A new Message-ID set on `mail` (from the sender's domain) and returned, so that a mail composed
// as it streams out can be logged with it; empty when none could be made.
std::string fix_message_id(CQelSmtpMail& mail, const Settings& s);

// The Message-ID field's value in the header section of `message` (CR LF line ends), or empty.
std::string message_id_field(const std::string& message);

// Appends the line to s.log ("syslog": to syslog). Does nothing without a log; a log that cannot
// be written is one warning line on standard error and changes no outcome.
void write_delivery_log(const Settings& s, const DeliveryLogLine& line);

} // namespace qelmail

#endif
