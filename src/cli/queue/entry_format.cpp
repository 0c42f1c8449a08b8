// The queue entry's format: see entry_format.h.
#include "queue/entry_format.h"

#include "qelmail/QelSmtpMail.h"
#include "text/mail_text.h"
#include "settings/tls_mode.h"

#include <sys/random.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

namespace qelmail {

namespace {

const char kMagic[] = "qelmail-queue 1\n";
// Room kept in an entry written in place for the last reason and the Message-ID, which are known
// only once the message is written: a longer reason is shortened to fit, and a Message-ID that
// does not fit even then is left out of the envelope (the message keeps its own). Small, so that
// a small mail makes a small entry (one block of the file system).
constexpr std::size_t kReasonRoom = 384;
constexpr std::size_t kMessageIdRoom = 192;

// Values are kept on one line: control bytes and '%' as %XX.
std::string escape_value(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape_value(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            const std::size_t run = std::min(text.find('%', i), text.size());
            out.append(text.data() + i, run - i);
            i = run - 1;
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr != text.data() + i + 3)
            return false;
        out += static_cast<char>(value);
        i += 2;
    }
    return true;
}

} // namespace

std::string entry_header(const QueueEnvelope& e, std::size_t size)
{
    std::string h = kMagic;
    auto line = [&h](const char* key, const std::string& value) { h += std::string(key) + ": " + value + "\n"; };
    line("sender", escape_value(e.sender));
    for (const std::string& r : e.recipients)
        line("recipient", escape_value(r));
    line("account", escape_value(e.account));
    if (e.route.Known()) {
        line("route-host", escape_value(e.route.host));
        line("route-port", escape_value(e.route.port));
        line("route-tls", tls_mode_name(e.route.tls));
        line("route-user", escape_value(e.route.user));
    }
    line("message-id", escape_value(e.messageId));
    line("created", std::to_string(e.created));
    line("attempts", std::to_string(e.attempts));
    line("next-attempt", std::to_string(e.nextAttempt));
    line("last-reason", escape_value(e.lastReason));
    const std::pair<const char*, const std::string*> dsn[] = {
        {"dsn-notify", &e.dsnNotify}, {"dsn-return", &e.dsnReturn}, {"dsn-envid", &e.envelopeId}};
    for (const auto& [key, value] : dsn)
        if (!value->empty())
            line(key, escape_value(*value));
    line("size", std::to_string(size));
    return h + "\n";
}

namespace {

bool parse_number(std::string_view text, std::int64_t& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ptr == text.data() + text.size();
}

bool parse_field(std::string_view key, std::string_view raw, QueueEnvelope& e, std::int64_t& size)
{
    std::string value;
    std::int64_t number = 0;
    if (key == "created" || key == "attempts" || key == "next-attempt" || key == "size") {
        if (!parse_number(raw, number))
            return false;
        if (key == "created")
            e.created = number;
        else if (key == "attempts")
            e.attempts = static_cast<int>(std::min<std::int64_t>(number, 1 << 30));
        else if (key == "next-attempt")
            e.nextAttempt = number;
        else
            size = number;
        return true;
    }
    if (key == "pad")
        return true; // room for the envelope to grow: never looked at
    if (!unescape_value(raw, value))
        return false;
    if (key == "sender")
        e.sender = value;
    else if (key == "recipient")
        e.recipients.push_back(value);
    else if (key == "account")
        e.account = value;
    else if (key == "route-host")
        e.route.host = value;
    else if (key == "route-port")
        e.route.port = value;
    else if (key == "route-tls")
        e.route.tls = tls_mode_of(value, e.route.tls) ? e.route.tls : CQelSmtpMail::TlsMode::Auto;
    else if (key == "route-user")
        e.route.user = value;
    else if (key == "message-id")
        e.messageId = value;
    else if (key == "last-reason")
        e.lastReason = value;
    else if (key == "dsn-notify")
        e.dsnNotify = value;
    else if (key == "dsn-return")
        e.dsnReturn = value;
    else if (key == "dsn-envid")
        e.envelopeId = value;
    return true; // unknown keys come from a later version and are kept out of the way
}

} // namespace

bool parse_header(const std::string& data, QueueEnvelope& e, std::size_t& bodyStart, std::int64_t& size,
                  std::string& error)
{
    const std::size_t magic = sizeof kMagic - 1;
    const std::size_t end = data.find("\n\n");
    if (data.compare(0, magic, kMagic) != 0 || end == std::string::npos) {
        error = "not a queue entry, or one cut short";
        return false;
    }
    size = -1;
    const std::string_view text(data.data(), end + 1);
    for (std::size_t at = magic; at < text.size();) {
        const std::size_t eol = text.find('\n', at);
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        const std::size_t colon = line.find(':');
        const std::size_t from = colon == std::string_view::npos ? line.size()
                                 : colon + (line.compare(colon, 2, ": ") == 0 ? 2 : 1);
        if (colon == std::string_view::npos || !parse_field(line.substr(0, colon), line.substr(from), e, size)) {
            error = "bad line " + quote_for_error(std::string(line));
            return false;
        }
    }
    if (e.recipients.empty() || size < 0) {
        error = e.recipients.empty() ? "no recipient" : "no size";
        return false;
    }
    bodyStart = end + 2;
    return true;
}

std::string message_id_of(const std::string& message)
{
    const std::size_t end = message.find("\r\n\r\n");
    for (std::size_t at = 0; at < end && at < message.size();) {
        std::size_t eol = message.find("\r\n", at);
        if (eol == std::string::npos)
            eol = message.size();
        if (eol - at > 11 && strncasecmp(message.c_str() + at, "Message-ID:", 11) == 0) {
            std::string value = message.substr(at + 11, eol - at - 11);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        at = eol + 2;
    }
    return "";
}


std::string padded_header(QueueEnvelope e, std::uint64_t size, std::size_t room)
{
    for (;;) {
        std::string h = entry_header(e, size);
        if (h.size() + 6 <= room) {
            h.insert(h.size() - 1, "pad: " + std::string(room - h.size() - 6, '.') + "\n");
            return h;
        }
        if (e.lastReason.empty() && e.messageId.empty())
            return "";
        if (e.lastReason.empty()) {
            e.messageId.clear();
            continue;
        }
        e.lastReason.resize(e.lastReason.size() / 2);
        e.lastReason += "...";
        if (e.lastReason.size() < 8)
            e.lastReason.clear();
    }
}

std::size_t header_room(const QueueEnvelope& envelope)
{
    QueueEnvelope e = envelope;
    e.lastReason.clear();
    e.messageId.assign(std::max(e.messageId.size(), kMessageIdRoom), 'x');
    return entry_header(e, UINT64_MAX).size() + kReasonRoom + 64;
}

bool is_entry_id(const std::string& name)
{
    return name.size() >= 12 && name.size() <= 40 && name.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

std::string new_entry_id(std::int64_t created, long micros)
{
    std::uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(clock());
    char text[48];
    std::snprintf(text, sizeof text, "%010lld%06ld-%012llx", static_cast<long long>(created), micros,
                  static_cast<unsigned long long>(random & 0xffffffffffffULL));
    return text;
}

std::string queue_line(const QueueEntry& entry, std::int64_t now)
{
    const QueueEnvelope& e = entry.envelope;
    const std::int64_t age = std::max<std::int64_t>(0, now - e.created);
    char ageText[32];
    if (age < 60)
        std::snprintf(ageText, sizeof ageText, "%llds", static_cast<long long>(age));
    else if (age < 3600)
        std::snprintf(ageText, sizeof ageText, "%lldm", static_cast<long long>(age / 60));
    else if (age < 86400)
        std::snprintf(ageText, sizeof ageText, "%lldh%02lldm", static_cast<long long>(age / 3600),
                      static_cast<long long>(age % 3600 / 60));
    else
        std::snprintf(ageText, sizeof ageText, "%lldd%02lldh", static_cast<long long>(age / 86400),
                      static_cast<long long>(age % 86400 / 3600));
    std::string to;
    for (const std::string& r : e.recipients)
        to += (to.empty() ? "" : ",") + r;
    std::string reason = e.lastReason.empty() ? "-" : e.lastReason;
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    for (char& c : to)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return entry.id + "  age " + ageText + "  attempts " + std::to_string(e.attempts) + "  to " + to + "  " + reason;
}

} // namespace qelmail
