// What the qelmail program uses of the library beyond the public header, said once: the program
// includes this header and no other of src/lib. INTERNAL: not installed, no stable interface, for
// the program and the library's own tests only; an embedder uses include/qelmail alone.
#ifndef QELMAIL_INTERNAL_H
#define QELMAIL_INTERNAL_H

#include "qelmail/QelSmtpMail.h"

// The library's rules the program shares: one owner per rule, whichever side applies it.
#include "message/address.h"       // addresses on the sendmail command line and in -t headers
#include "message/dkim.h"          // the DKIM key the program reads and checks
#include "message/dsn.h"           // sendmail's -N, -R and -V
#include "message/file_source.h"   // a message held in a spool file (below)
#include "message/message_scan.h"  // a queue entry's header section
#include "message/header_writer.h" // header lines the program adds to a prepared message
#include "message/media_types.h"   // --media-types
#include "message/message_ids.h"   // --message-id, as the header writes it
#include "smtp/connect_options.h"  // the connection options of the option table
#include "smtp/smtp_transport.h"   // the TLS choice by port and the failure line's pieces
#include "smtp/tls_failure.h"      // TLS failures are for good, at an OAuth2 endpoint too
#include "smtp/wire_form.h"        // the one rule for line ends, for sendmail mode's spool
#include "text/ascii.h"            // case, trimming, field names
#include "text/byte_size.h"        // --max-size and the size wording
#include "text/mail_text.h"        // quoting for error lines, host and port rules, secrets
#include "text/secret_memory.h"    // wiping secrets

#include <string>

namespace qelmail {

// A message held in a file for the attempts after the first, so that a retry or a queue entry
// carries the very bytes (the same Message-ID) of the first attempt, streamed both ways.
struct MailInternals {
    // The next SendMail sends the composed mail as usual and keeps what FinishSpool needs to write
    // the very same bytes into `fd` (from its current position) later: the plan, and a digest of
    // what the send took. A mail delivered at the first attempt is never written to the file.
    // False with `error` when the file cannot be used.
    static bool SpoolWhileSending(CQelSmtpMail& mail, int fd, std::string& error) noexcept;
    // After that SendMail, with `rest` (the mail is to be sent again, or queued): composes the
    // message again into the file and checks that it begins with the very bytes the first attempt
    // took (the same Message-ID, the same attachments). True when the file holds the whole
    // message: `held` says where it lies (send it with SendMessageFrom). False
    // otherwise, with `error` saying why when the file could not be written, an attachment not
    // read again or the bytes came out different (empty when no message was composed, or `rest`
    // is false); `held.size` is the message's size either way.
    static bool FinishSpool(CQelSmtpMail& mail, bool rest, HeldMessage& held, std::string& error) noexcept;
};

inline bool spool_while_sending(CQelSmtpMail& mail, int fd, std::string& error) noexcept
{
    return MailInternals::SpoolWhileSending(mail, fd, error);
}
inline bool finish_spool(CQelSmtpMail& mail, bool rest, HeldMessage& held, std::string& error) noexcept
{
    return MailInternals::FinishSpool(mail, rest, held, error);
}

} // namespace qelmail

#endif
