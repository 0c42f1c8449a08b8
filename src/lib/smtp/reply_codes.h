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

// The reply as one line again ("550 5.1.1 <b@example.org>: no such user"), escaped; the form
// CQelSmtpMail::RefusedRecipient carries.
std::string reply_line_of(const RecipientResult& r);

} // namespace qelmail

#endif
