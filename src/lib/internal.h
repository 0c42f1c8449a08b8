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
#include "message/file_source.h"   // a message held in a spool file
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

#endif
