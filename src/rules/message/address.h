// Mail addresses as people write them (RFC 5322 section 3.4): one parser for a mailbox and for an
// address list, and the two forms an address takes on its way out: the header form (display name
// quoted or RFC 2047-encoded, address in angle brackets) and the envelope form (the addr-spec
// alone, domain as IDNA 2008 A-labels, RFC 5321 and 5890).
#ifndef QELMAIL_ADDRESS_H
#define QELMAIL_ADDRESS_H

#include "message/header_writer.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qelmail {

// One mailbox: an optional display name and an addr-spec.
struct Mailbox {
    // The name's text: the words of the phrase with quoted-strings unquoted and the white space
    // between words made one space; or the text of a comment after a bare addr-spec. Encoded
    // words (RFC 2047) stay as written. Empty when there is no name.
    std::string displayName;
    std::string localPart;   // as written: a dot-atom, or a quoted-string with its quotes
    std::string domain;      // as written: a dot-atom (perhaps non-ASCII) or an address literal
    std::string asciiDomain; // the domain as it goes out: A-labels for a non-ASCII domain
};

// One element of an address list: a single mailbox, or a group (RFC 5322 section 3.4) with its
// name and its members, perhaps none ("undisclosed-recipients:;").
struct Address {
    bool isGroup = false;
    std::string groupName;
    std::vector<Mailbox> mailboxes; // the one mailbox, or the group's members
};

using AddressList = std::vector<Address>;

// What an empty element of a list is (RFC 5322 section 4.4 keeps "a@x,,b@y" as obsolete syntax):
// refused in what a person types, skipped in header fields of a message made elsewhere, where an
// empty text is also an empty list.
enum class EmptyItems { Refused, Skipped };

// Parses an address-list: addresses separated by commas, each a mailbox or a group. On failure
// returns false and `error` reads `"<text>" <reason>`, the text quoted by quote_for_error, so that
// a caller can put what the address was in front ("recipient address ...").
bool parse_address_list(const std::string& text, AddressList& list, std::string& error,
                        EmptyItems empty = EmptyItems::Refused);

// Parses exactly one mailbox; a list or a group is refused like any other bad text.
bool parse_mailbox(const std::string& text, Mailbox& mailbox, std::string& error);

// True when the list is one plain mailbox (no group, no second address).
bool is_single_mailbox(const AddressList& list);

// Every mailbox of the list in order, group members included.
std::vector<Mailbox> list_mailboxes(const AddressList& list);

// local-part "@" domain as written, the domain in its outgoing ASCII form.
std::string addr_spec(const Mailbox& mailbox);
// The SMTP envelope form (MAIL FROM, RCPT TO): the addr-spec alone, never a name or a parameter.
std::string envelope_address(const Mailbox& mailbox);

// A display name as a header phrase: as it is when it is atoms separated by single spaces, a
// quoted-string when it holds specials, one RFC 2047 encoded word in `charset` when it holds a
// byte above 0x7F.
std::string header_display_name(const std::string& name, const std::string& charset);
// The mailbox as header pieces for the header writer: the addr-spec alone when there is no name
// (the same bytes as a bare addr-spec that was given), otherwise the name (encoded words split as
// encoded_word_pieces does, `used` octets of the line taken) and "<addr-spec>" after a space.
std::vector<HeaderPiece> mailbox_pieces(const Mailbox& mailbox, const std::string& charset, std::size_t used);
// The same as one text.
std::string header_mailbox(const Mailbox& mailbox, const std::string& charset);
// An address-list as the pieces of one header field: addresses glued by ",", a group as "Name:"
// and its members, the last one followed by ";" (an empty group is "Name:;").
std::vector<HeaderPiece> address_list_pieces(const AddressList& list, const std::string& charset);

// True when the local part holds a byte above 0x7F: such a mailbox can only be sent to a server
// that announces SMTPUTF8 (RFC 6531).
bool needs_smtputf8(const Mailbox& mailbox);

// True when address text holds a control byte that could end a header line or an SMTP command
// early: anything below 0x20 or DEL, but for a tab and for CR LF that folds (CR LF then a space or
// tab, RFC 5322 section 3.2.2). The parser refuses such text first of all.
bool has_unsafe_control(const std::string& text);

} // namespace qelmail

#endif
