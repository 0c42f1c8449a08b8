// The one composer: turns the parsed model of a mail (mail_fields.h) into a message plan
// (message_plan.h), every header line of the message and of its parts written through the header
// writer as the mail's policy folds it (policy.h), so that no line passes 998 octets whatever the
// fields hold (RFC 5322 section 2.1.1) and long encoded words are split (RFC 2047 section 2). The
// layout is the policy's: a new layout is a new policy value, or a new body writer beside
// classic_body.cpp and modern_body.cpp, never a new concatenation elsewhere.
#ifndef QELMAIL_COMPOSER_H
#define QELMAIL_COMPOSER_H

#include "message/mail_fields.h"
#include "message/message_plan.h"

#include <functional>
#include <string>

namespace qelmail {

struct Composition {
    enum class Status {
        Ok,
        BadField, // a field that would end a header line early or add one; or a line that cannot fold
        TooLarge, // the message would pass the plan's size limit
        NoRandom  // no random source for a Message-ID
    };
    Status status = Status::Ok;
    std::string error; // one line, when not Ok
    std::string messageId; // the Message-ID line's value, "" when the message has none
};

// Called for each attachment that cannot be read; its part keeps its header lines and no content.
using UnreadableSink = std::function<void(const std::string& path)>;

// The layout is `fields.policy`'s. The classic one: From, Reply-To (the sender when none is
// given), To, Cc, an encoded Subject, Date and Message-ID when asked for, X-Mailer and the added
// fields, Mime-Version, then one multipart/mixed with fixed boundaries: the HTML or text body (or
// both in a multipart/alternative), 7BIT or Base64, and each attachment in Base64 with its name as
// an encoded word. The modern one: plain header values where they can be, encoded words (at most
// 75 characters) only where needed, lines folded at 78; From, Reply-To only when given, To and Cc
// joined by ", ", Subject, Date and Message-ID always, In-Reply-To and References, User-Agent in
// place of the classic X-Mailer, MIME-Version; no multipart around a lone body, else
// multipart/mixed( multipart/alternative( text/plain, multipart/related( text/html, inline images
// ) ), attachments ) with the levels that would hold one part left out, each with a random
// boundary; text parts 7bit, quoted-printable or Base64 (the smaller); attachment names plain when
// ASCII, else RFC 2231 filename*= and an RFC 2047 name= for older readers.
// Composes the mail into `plan` (which should be empty; its limit is the size budget). On a
// refusal the plan holds part of the message and must be cleared. May throw std::bad_alloc.
Composition compose(const MailFields& fields, MessagePlan& plan, const UnreadableSink& unreadable);

} // namespace qelmail

#endif
