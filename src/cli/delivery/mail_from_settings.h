// The one way from the settings to a mail object: a mail composed from the options (the program's
// own mode), or a message that stands in a file with its envelope (sendmail mode, a queued entry),
// with the account that sends it.
#ifndef QELMAIL_MAIL_FROM_SETTINGS_H
#define QELMAIL_MAIL_FROM_SETTINGS_H

#include "qelmail/QelSmtpMail.h"
#include "delivery/exit_status.h"
#include "queue/queue.h"
#include "settings/settings.h"

#include <string>

namespace qelmail {

// What the mail object is made for, and so what it needs of the account beyond the connection: a
// dry run reads no key and no secret, a server description the client certificate alone.
enum class MailUse { Write, Describe, Send };

// An account's secrets read once for the several mails of a flush: the login's (empty without a
// login, or for an account that refreshes OAuth2 tokens itself) and the client key.
struct AccountSecrets {
    const std::string& secret;
    const std::string& clientKey;
};

struct MailRequest {
    MailUse use = MailUse::Send;
    // The envelope of a message that stands (sent with SendMessageFrom); null: the mail composed
    // from the settings, checked here (CheckFields, CheckCharset) before anything is sent.
    const QueueEnvelope* standing = nullptr;
    const AccountSecrets* secrets = nullptr; // null: read, run or asked for now
    bool progress = true; // a progress line for a long upload to a terminal, unless --quiet
};

// Makes `mail` (whatever it held of a mail before: ResetMessage) the mail of `request` with the
// account of `s`. The problem says which input cannot be read, or why the mail's fields are not
// fit to send.
Problem mail_from_settings(CQelSmtpMail& mail, const Settings& s, const MailRequest& request);

} // namespace qelmail

#endif
