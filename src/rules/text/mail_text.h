// Small text rules of Internet mail used while composing: encoded words (RFC 2047), line limits and
// canonical line ends (RFC 5322, 2046), and the checks that keep outside input out of header lines
// and SMTP commands.
#ifndef QELMAIL_MAIL_TEXT_H
#define QELMAIL_MAIL_TEXT_H

#include "text/ascii.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

// RFC 5322 section 2.1.1: no line may pass 998 octets, CR LF excluded.
constexpr std::size_t kMaxLineOctets = 998;
// RFC 2047 section 2: an encoded word is at most 75 characters.
constexpr std::size_t kMaxEncodedWord = 75;

// "=?" charset "?B?" base64(text) "?=", whole, however long the text.
std::string encoded_word(const std::string& charset, const std::string& text);

// The text as several B encoded words of at most 75 characters each, split only between whole
// characters for UTF-8 and the GB family (GB2312, GBK, GB18030), and at any byte otherwise.
// `firstWord` bounds the first word instead (for a word that shares the field's first line).
std::vector<std::string> split_encoded_words(const std::string& charset, const std::string& text,
                                             std::size_t firstWord = kMaxEncodedWord);

// Every bare LF and bare CR becomes CR LF (RFC 2046 section 4.1.1); CR LF stays: the wire form's
// rule (smtp/wire_form.h).
std::string to_crlf(const std::string& text);

// True when CR LF text may go out as 7bit: bytes 1..127 only, lines of at most 998 octets, and no
// line starting with "--" followed by the boundary.
bool is_7bit_text(const std::string& text, const char* boundary);

// A host name or address to put into an SMTP URL: letters, digits, '.', '-', '_', or an IPv6
// literal, bare (::1) or in brackets ([::1]); nothing that could change the URL's port, path or credentials.
bool is_host_name(const std::string& text);
// Decimal 1..65535.
bool is_port_number(const std::string& text);
// The one wording of each server-setting rule: "" when the value is fine, else the reason.
std::string host_error(const std::string& host);
std::string port_error(const std::string& port);
// Credentials never cross a connection without TLS.
std::string insecure_login_error(const std::string& userName);

// A date-time of RFC 5322 section 3.3 as this library writes one: an optional "Day," then day,
// month, four-digit year, hh:mm[:ss] and a numeric zone, single spaces between.
bool is_rfc5322_date(const std::string& text);
// "<" id-left "@" id-right ">" of RFC 5322 section 3.6.4, no comments or folding.
bool is_message_id(const std::string& text);
// The wording of those rules for a caller's Date and Message-ID: "" when fine, else the reason.
std::string date_error(const std::string& date);
std::string message_id_error(const std::string& id);
// A password or token for an AUTH exchange (RFC 4954): no NUL byte, which would cut it short, and
// at most kMaxSecretOctets, so that its Base64 form fits an AUTH line of 12288 octets. "" when
// fine, else the reason as the end of a sentence ("holds a NUL byte").
constexpr std::size_t kMaxSecretOctets = 8192;
std::string secret_problem(const std::string& secret);

// The text in double quotes with control bytes, quotes and backslashes escaped, for error lines.
std::string quote_for_error(const std::string& text);
// Text that came from a server (reply lines, the greeting), made harmless to show on a terminal:
// every byte below 0x20 and DEL escaped as quote_for_error escapes them (ESC, BEL, CR and the parts
// of OSC and CSI sequences included), backslashes doubled, and C1 control characters, raw or UTF-8
// encoded, and bytes that are not UTF-8 as "\xHH". Printable ASCII and UTF-8 text stay as they are.
std::string escape_server_text(const std::string& text);

// The current local time in RFC 5322 form, e.g. "Mon, 21 Dec 2026 23:40:19 +0000".
std::string rfc5322_date_now();
// "<" 32 random hex digits "@" the sender's domain ">"; the left side carries 128 bits from the
// kernel's random source. Empty when the kernel gives no random bytes.
std::string new_message_id(const std::string& sender);

} // namespace qelmail

#endif
