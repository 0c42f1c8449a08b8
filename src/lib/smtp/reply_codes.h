// The codes of an SMTP reply as a caller sees them: the RFC 3463 enhanced status code after the
// reply's code, and a recipient's result made from its RCPT reply. One rule for what a reply
// says about a recipient (accepted, refused for now, refused for good), made where it is read.
#ifndef QELMAIL_REPLY_CODES_H
#define QELMAIL_REPLY_CODES_H

#include "qelmail/FailureKind.h"

#include <cstddef>
#include <string>

namespace qelmail {

// The enhanced status code ("5.1.1") at `at` in `text` (class 2, 4 or 5, then two numbers of one
// to three digits, separated by dots, RFC 3463 section 2), ending the text or followed by a
// space; `end` is where it stops. Empty (and `end` = `at`) when there is none.
std::string enhanced_code_at(const std::string& text, std::size_t at, std::size_t& end);
// The enhanced code of one reply line as sent ("550 5.7.1 Message rejected"); empty when absent.
std::string enhanced_code_of_line(const std::string& line);

// Fills `r` from the reply to its RCPT: `code`, and `joined` (the code, then the text of every
// line, a space between). The text is escaped for showing.
void take_rcpt_reply(RecipientResult& r, long code, const std::string& joined);

// Fills `r` from its reply after the data under LMTP (RFC 2033 section 4.2): `code`, the last line
// of a success as `taken` holds it (its text is not kept), or `joined` of a failure. A success
// allocates nothing, since the server has the mail for that recipient; a failure whose words
// cannot be kept for want of memory keeps its verdict.
void take_delivery_reply(RecipientResult& r, long code, const std::string& taken, const std::string& joined);
// A recipient whose reply after the data never came (the connection lost or silent): code 0,
// refused for now, `why` its text. Its mail may or may not have been delivered; it is due again.
void take_no_delivery_reply(RecipientResult& r, const char* why) noexcept;

// The reply as one line again ("550 5.1.1 <b@example.org>: no such user"), escaped; the form
// CQelSmtpMail::RefusedRecipient carries.
std::string reply_line_of(const RecipientResult& r);

} // namespace qelmail

#endif
