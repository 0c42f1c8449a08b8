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
#include "message/header_writer.h" // header lines the program adds to a prepared message
#include "message/media_types.h"   // --media-types
#include "message/message_ids.h"   // --message-id, as the header writes it
#include "smtp/connect_options.h"  // the connection options of the option table
#include "smtp/smtp_transport.h"   // the TLS choice by port and the failure line's pieces
#include "smtp/tls_failure.h"      // TLS failures are for good, at an OAuth2 endpoint too
#include "text/ascii.h"            // case, trimming, field names
#include "text/byte_size.h"        // --max-size and the size wording
#include "text/mail_text.h"        // quoting for error lines, host and port rules, secrets
#include "text/secret_memory.h"    // wiping secrets

#include <string>

namespace qelmail {

// A message held in a file for the attempts after the first, so that a retry or a queue entry
// carries the very bytes (the same Message-ID) of the first attempt, streamed both ways; and the
// program's other uses of the mail object beyond the public interface.
struct MailInternals {
    // The next SendMail sends the composed mail as usual and keeps what FinishSpool needs to write
    // the very same bytes into `fd` (from its current position) later: the plan, and a digest of
    // what the send took. A mail delivered at the first attempt is never written to the file.
    // False with `error` when the file cannot be used.
    static bool SpoolWhileSending(CQelSmtpMail& mail, int fd, std::string& error) noexcept;
    // After that SendMail, with `rest` (the mail is to be sent again, or queued): composes the
    // message again into the file and checks that it begins with the very bytes the first attempt
    // took (the same Message-ID, the same attachments). True when the file holds the whole
    // message: `held` says where it lies, and every SendMail from now on sends it. False
    // otherwise, with `error` saying why when the file could not be written, an attachment not
    // read again or the bytes came out different (empty when no message was composed, or `rest`
    // is false); `held.size` is the message's size either way.
    static bool FinishSpool(CQelSmtpMail& mail, bool rest, HeldMessage& held, std::string& error) noexcept;
    // From now on SendMail sends the held message (held.fd < 0: composes again, as before).
    // The caller keeps the file open meanwhile.
    static void SendHeld(CQelSmtpMail& mail, const HeldMessage& held) noexcept;
    // Composes the mail as SendMail would and streams it to `fd` (standard output for a dry run),
    // each attachment read a block at a time. Nothing is written when the composition is refused or
    // an attachment cannot be opened (the mail's own failure; false with `written` false). False
    // with `written` true when an attachment failed (changed size, a read error) or a write failed
    // part way (`error` then says why the write failed).
    static bool WriteMessage(CQelSmtpMail& mail, int fd, bool& written, std::string& error) noexcept;
    // Every SendMail from now on is the last mail of its connection (a program that sends one
    // mail and ends): where the server announces PIPELINING, QUIT goes with the end of data and
    // saves its round trip; the connection is not kept for a next mail.
    static void SetLastOnConnection(CQelSmtpMail& mail, bool last) noexcept;
};

inline bool spool_while_sending(CQelSmtpMail& mail, int fd, std::string& error) noexcept
{
    return MailInternals::SpoolWhileSending(mail, fd, error);
}
inline bool finish_spool(CQelSmtpMail& mail, bool rest, HeldMessage& held, std::string& error) noexcept
{
    return MailInternals::FinishSpool(mail, rest, held, error);
}
inline bool write_message(CQelSmtpMail& mail, int fd, bool& written, std::string& error) noexcept
{
    return MailInternals::WriteMessage(mail, fd, written, error);
}
inline void set_last_on_connection(CQelSmtpMail& mail, bool last) noexcept
{
    MailInternals::SetLastOnConnection(mail, last);
}
inline void send_held(CQelSmtpMail& mail, const HeldMessage& held) noexcept
{
    MailInternals::SendHeld(mail, held);
}

} // namespace qelmail

#endif
