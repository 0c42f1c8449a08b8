// The outcome of a mail object's last send as the class hands it out: one failure value
// (CQelSmtpMail::Failure) and one result per envelope recipient, made here from the transport's
// outcome or from the façade's own refusals, and read unchanged by every getter.
#ifndef QELMAIL_SEND_RESULT_H
#define QELMAIL_SEND_RESULT_H

#include "qelmail/QelSmtpMail.h"

#include <string>
#include <string_view>
#include <vector>

namespace qelmail {

struct SmtpFailure;

struct SendResult {
    CQelSmtpMail::Failure failure;
    std::vector<CQelSmtpMail::RecipientResult> recipients; // in the order asked
    std::string serverReply; // the last line of the answer to the end of data after a delivery
    bool tokenRefused = false; // the server refused the OAuth2 token
    std::uint64_t messageSize = 0; // octets of the message submitted (its SIZE=); 0: none
};

// Makes `f` a failure before any connection (kind Local, no cause, no stage) of `status`; the text
// is kept when memory allows, else left empty.
void set_local_failure(CQelSmtpMail::Failure& f, CQelSmtpMail::SendStatus status, std::string_view text) noexcept;

// The failure the transport reported, with its line (moved in). The default value (Ok) when `f`
// is no failure, without allocating.
CQelSmtpMail::Failure failure_of(const SmtpFailure& f, std::string& text);

// The refused recipients in the form of GetRefusedRecipients: address and reply line.
std::vector<CQelSmtpMail::RefusedRecipient> refused_of(const std::vector<CQelSmtpMail::RecipientResult>& results);

} // namespace qelmail

#endif
