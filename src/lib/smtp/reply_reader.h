// Reading one SMTP reply off the connection (RFC 5321 section 4.2), bounded as a whole in time and
// in size: every line traced, one code on all its lines, the text kept for the failure line.
#ifndef QELMAIL_REPLY_READER_H
#define QELMAIL_REPLY_READER_H

#include "smtp/smtp_link.h"

#include <string>
#include <vector>

namespace qelmail {

// A whole reply: a few KiB, and no more lines than any answer of these commands needs.
constexpr std::size_t kMaxReplyBytes = 4096;
constexpr std::size_t kMaxReplyLines = 32;

struct Reply {
    long code = 0;
    std::string last;   // the last line, as sent (kept for a reply that is no success)
    std::string joined; // the code, then the text of every line (likewise)
};

struct ReplyRequest {
    const std::string& command; // what the reply answers, for the failure's words
    Clock::time_point deadline;
    // Off, the text of a 2xx reply is not kept, but its last line goes into `taken` within the
    // room reserved there: so reading the answer to the end of data allocates nothing, and once
    // the server has taken the mail nothing can fail.
    bool successText = true;
    std::string* taken = nullptr;
    // When set, every line of the reply as sent (without its code's separator), for a reply whose
    // lines each mean something (LHLO's extensions), at most kMaxReplyLines.
    std::vector<std::string>* lines = nullptr;
};

// One reply from `link`. False when it did not come whole in time, the connection failed, or the
// reply breaks the dialogue (too large, no SMTP, mixed codes: `f.breaks`, with `reply.code` the
// code read so far).
bool read_reply(SmtpLink& link, Reply& reply, const ReplyRequest& request, LinkFailure& f);

} // namespace qelmail

#endif
