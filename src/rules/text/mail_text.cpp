#include "text/mail_text.h"

#include "smtp/wire_form.h"

#include "text/base64.h"
#include "text/utf8.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qelmail {

namespace {

// RFC 5322 section 3.3: the names of days and months in a date-time.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_one_of(const std::string& word, const char* const* names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (word == names[i])
            return true;
    return false;
}

// `text` is minDigits to maxDigits decimal digits whose value lies from `low` to `high`.
bool is_number(const std::string& text, std::size_t minDigits, std::size_t maxDigits, long low, long high)
{
    if (text.size() < minDigits || text.size() > maxDigits || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(text);
    return value >= low && value <= high;
}

// time = hour ":" minute [":" second], two digits each (RFC 5322 section 3.3; 60 for a leap second).
bool is_time_of_day(const std::string& text)
{
    if (text.size() != 5 && text.size() != 8)
        return false;
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':'))
        return false;
    return is_number(text.substr(0, 2), 2, 2, 0, 23) && is_number(text.substr(3, 2), 2, 2, 0, 59) &&
           (text.size() == 5 || is_number(text.substr(6, 2), 2, 2, 0, 60));
}

// zone = ("+" / "-") 4DIGIT, the minutes below 60.
bool is_zone(const std::string& text)
{
    return text.size() == 5 && (text[0] == '+' || text[0] == '-') && is_number(text.substr(1, 2), 2, 2, 0, 99) &&
           is_number(text.substr(3, 2), 2, 2, 0, 59);
}

// dot-atom-text: runs of atext joined by single dots.
bool is_dot_atom_text(const std::string& text)
{
    if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
        return false;
    for (const char c : text)
        if (c != '.' && !is_atext(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Length of the character that starts at text[at], never past the end and never 0.
using CharLength = std::size_t (*)(const std::string& text, std::size_t at);

std::size_t one_byte(const std::string&, std::size_t) { return 1; }

std::size_t utf8_char(const std::string& text, std::size_t at)
{
    // As many continuation bytes as the lead byte announces; a stray continuation byte is a
    // character of its own, so that broken text still splits into short words.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < want && at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

// GB2312 and GBK: a lead byte 0x81-0xFE starts a two-byte character. GB18030 adds four-byte
// characters whose second byte is a digit 0x30-0x39.
std::size_t gb_char(const std::string& text, std::size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x81 || lead == 0xFF || at + 1 >= text.size())
        return 1;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second >= 0x30 && second <= 0x39 && at + 3 < text.size())
        return 4;
    return 2;
}

CharLength char_rule(const std::string& charset)
{
    if (is_utf8_label(charset))
        return utf8_char;
    const std::string label = lower(charset);
    if (label == "gb2312" || label == "gbk" || label == "gb18030" || label == "cp936" ||
        label == "euc-cn" || label == "x-gbk")
        return gb_char;
    return one_byte;
}

// A well-formed UTF-8 character starts at text[at] and it is no C1 control (U+0080 to U+009F).
bool printable_utf8(const std::string& text, std::size_t at)
{
    unsigned long code = 0;
    return utf8_char_length(text, at, &code) > 1 && code > 0x9F;
}

// "\\xHH" for one byte.
void append_hex(std::string& out, unsigned char c)
{
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
}

// The byte as is, or its visible escape when it is below 0x20 or DEL: the one rule for showing
// outside text on a terminal.
void append_visible(std::string& out, unsigned char c)
{
    if (c == '\r')
        out += "\\r";
    else if (c == '\n')
        out += "\\n";
    else if (c < 0x20 || c == 0x7F)
        append_hex(out, c);
    else
        out += static_cast<char>(c);
}

} // namespace

std::string encoded_word(const std::string& charset, const std::string& text)
{
    std::string word;
    word.reserve(7 + charset.size() + base64_length(text.size()));
    word += "=?";
    word += charset;
    word += "?B?";
    const std::size_t at = word.size();
    word.resize(at + base64_length(text.size()));
    base64_encode_to(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &word[at]);
    word += "?=";
    return word;
}

std::vector<std::string> split_encoded_words(const std::string& charset, const std::string& text,
                                             std::size_t firstWord)
{
    const CharLength char_length = char_rule(charset);
    const std::size_t overhead = 7 + charset.size();
    auto bytes_in = [overhead](std::size_t word) { return (overhead < word ? word - overhead : 0) / 4 * 3; };
    std::vector<std::string> words;
    std::size_t at = 0;
    do {
        const std::size_t bytesPerWord = bytes_in(words.empty() ? std::min(firstWord, kMaxEncodedWord) : kMaxEncodedWord);
        // Whole characters while they fit; at least one character per word, so that a very long
        // charset label still makes progress.
        std::size_t end = at;
        while (end < text.size()) {
            const std::size_t n = char_length(text, end);
            if (end > at && end + n - at > bytesPerWord)
                break;
            end += n;
            if (end - at >= bytesPerWord)
                break;
        }
        words.push_back(encoded_word(charset, text.substr(at, end - at)));
        at = end;
    } while (at < text.size());
    return words;
}

std::string to_crlf(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    LineEnds crlf(out);
    crlf.Feed(text.data(), text.size());
    crlf.Finish();
    return out;
}

bool is_7bit_text(const std::string& text, const char* boundary)
{
    const std::string delimiter = std::string("--") + boundary;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r') {
            if (i - lineStart > kMaxLineOctets)
                return false;
            if (text.compare(lineStart, delimiter.size(), delimiter) == 0)
                return false;
            lineStart = i + 2; // text is CR LF: the LF follows
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c > 127)
            return false;
    }
    return true;
}

bool is_host_name(const std::string& text)
{
    if (text.empty())
        return false;
    if (text.front() == '[') {
        if (text.size() < 3 || text.back() != ']')
            return false;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!(std::isxdigit(c) || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    if (text.find(':') != std::string::npos) { // a bare IPv6 literal (RFC 4291 section 2.2)
        in6_addr address{};
        return inet_pton(AF_INET6, text.c_str(), &address) == 1;
    }
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

bool is_port_number(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string host_error(const std::string& host)
{
    return is_host_name(host) ? "" : "server host " + quote_for_error(host) + " is not a host name";
}

std::string port_error(const std::string& port)
{
    return is_port_number(port) ? "" : "port " + quote_for_error(port) + " is not a number from 1 to 65535";
}

std::string insecure_login_error(const std::string& userName)
{
    return "refusing to send the login for " + quote_for_error(userName) + " without TLS (TLS mode none)";
}

std::string secret_problem(const std::string& secret)
{
    if (secret.find('\0') != std::string::npos)
        return "holds a NUL byte";
    if (secret.size() > kMaxSecretOctets)
        return "is longer than " + std::to_string(kMaxSecretOctets) + " octets";
    return "";
}

std::string quote_for_error(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\')
            (out += '\\') += ch;
        else
            append_visible(out, c);
    }
    return out + "\"";
}

bool is_rfc5322_date(const std::string& text)
{
    // [day-of-week ","] day month year time zone, single spaces between (no comments, no folding).
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        words.push_back(text.substr(at, space - at));
        at = space + 1;
    }
    std::size_t i = 0;
    if (words.size() == 6) {
        const std::string& day = words[0];
        if (day.size() != 4 || day.back() != ',' || !is_one_of(day.substr(0, 3), kDayNames, 7))
            return false;
        i = 1;
    }
    return words.size() - i == 5 && is_number(words[i], 1, 2, 1, 31) && is_one_of(words[i + 1], kMonthNames, 12) &&
           is_number(words[i + 2], 4, 4, 1900, 9999) && is_time_of_day(words[i + 3]) && is_zone(words[i + 4]);
}

bool is_message_id(const std::string& text)
{
    // "<" id-left "@" id-right ">" (RFC 5322 section 3.6.4): dot-atom-text on the left, dot-atom-text
    // or a domain literal without folding on the right.
    if (text.size() < 5 || text.front() != '<' || text.back() != '>')
        return false;
    const std::string inside = text.substr(1, text.size() - 2);
    const std::size_t at = inside.rfind('@');
    if (at == std::string::npos || !is_dot_atom_text(inside.substr(0, at)))
        return false;
    const std::string right = inside.substr(at + 1);
    if (right.size() >= 2 && right.front() == '[' && right.back() == ']') {
        for (std::size_t k = 1; k + 1 < right.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(right[k]);
            if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']' || c == '\\')
                return false;
        }
        return true;
    }
    return is_dot_atom_text(right);
}

std::string date_error(const std::string& date)
{
    return is_rfc5322_date(date) ? ""
                                 : "Date " + quote_for_error(date) +
                                       " is not an RFC 5322 date-time such as \"Tue, 22 Dec 2026 09:30:00 +0100\"";
}

std::string message_id_error(const std::string& id)
{
    // The whole line must fit in 998 octets; a Message-ID cannot be folded.
    if (id.size() + std::strlen("Message-ID: ") > kMaxLineOctets)
        return "Message-ID " + quote_for_error(id.substr(0, 40)) + "... is longer than a header line";
    return is_message_id(id) ? "" : "Message-ID " + quote_for_error(id) + " is not of the form <id@host>";
}

std::string escape_server_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c < 0x80) {
            append_visible(out, c);
            ++i;
        } else if (printable_utf8(text, i)) {
            const std::size_t n = utf8_char_length(text, i);
            out.append(text, i, n);
            i += n;
        } else {
            append_hex(out, c);
            ++i;
        }
    }
    return out;
}

std::string rfc5322_date_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const long offset = tm.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDayNames[tm.tm_wday],
                  tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return text;
}

std::string new_message_id(const std::string& sender)
{
    unsigned char random[16] = {};
    std::size_t have = 0;
    for (int tries = 0; have < sizeof random && tries < 8; ++tries) {
        const ssize_t got = getrandom(random + have, sizeof random - have, 0);
        if (got > 0)
            have += static_cast<std::size_t>(got);
    }
    if (have < sizeof random) {
        // getrandom is missing (very old kernel): the same source through the device.
        if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
            have += std::fread(random + have, 1, sizeof random - have, f);
            std::fclose(f);
        }
    }
    if (have < sizeof random)
        return "";
    char hex[33];
    for (std::size_t i = 0; i < sizeof random; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", random[i]);

    std::string domain;
    const std::size_t at = sender.rfind('@');
    if (at != std::string::npos)
        domain = sender.substr(at + 1);
    if (!domain.empty() && domain.back() == '>')
        domain.pop_back();
    if (domain.empty()) {
        char host[256] = {0};
        domain = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "localhost";
    }
    return "<" + std::string(hex) + "@" + domain + ">";
}

} // namespace qelmail
