// libFuzzer target for the address parser (RFC 5322 section 3.4). For any text it accepts:
// - every envelope address is one addr-spec that cannot end or extend an SMTP command: no control
//   byte, no space, '<' or '>' outside the quoted local part, a domain of letters, digits, dots
//   and hyphens or one address literal;
// - the header form of the list reads back, through the same parser, as the same groups, display
//   names (encoded words decoding to the name) and addr-specs.
#include "message/address.h"
#include "text/base64.h"
#include "message/header_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qelmail;

namespace {

const char kCharset[] = "utf-8";

[[noreturn]] void fail(const char* what, const std::string& text, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_address: %s\n--- text ---\n%s\n--- detail ---\n%s\n", what, text.c_str(), detail.c_str());
    std::abort();
}

bool is_ldh(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The envelope form, checked byte by byte.
bool safe_envelope(const std::string& address)
{
    std::size_t at = 0;
    bool quoted = false;
    for (; at < address.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(address[at]);
        if (c < 0x20 || c == 0x7F || c == '\t')
            return false;
        if (quoted && c == '\\') {
            ++at;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '@')
            break;
        else if (!quoted && (c == ' ' || c == '<' || c == '>'))
            return false;
    }
    if (quoted || at == 0 || at + 1 >= address.size())
        return false;
    const std::string domain = address.substr(at + 1);
    if (domain.front() == '[')
        return domain.back() == ']' && domain.find_first_of(" <>[]\t", 1) == domain.size() - 1;
    for (const char c : domain)
        if (!is_ldh(c))
            return false;
    return true;
}

// Whether an ASCII name can stand in a header as itself: each word of its quoted form (quoted-pairs
// make it longer) is at most `room` octets.
bool fits_as_written(const std::string& name, std::size_t room)
{
    const std::string phrase = header_display_name(name, kCharset);
    for (std::size_t at = 0; at <= phrase.size();) {
        std::size_t end = phrase.find(' ', at);
        if (end == std::string::npos)
            end = phrase.size();
        if (end - at > room)
            return false;
        at = end + 1;
    }
    return true;
}

// A name as the header shows it: the same text when it is ASCII and each word of it fits in `room`
// octets; else encoded words (one, or several split between characters and separated by spaces,
// RFC 2047 section 6.2) that decode to it. A group's name is never encoded for its length.
bool same_name(const std::string& shown, const std::string& given, std::size_t room = std::string::npos)
{
    bool ascii = true;
    for (const char c : given)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && fits_as_written(given, room))
        return shown == given;
    const std::string head = std::string("=?") + kCharset + "?B?";
    std::string decoded;
    std::size_t at = 0;
    while (at <= shown.size()) {
        std::size_t end = shown.find(' ', at);
        if (end == std::string::npos)
            end = shown.size();
        const std::string word = shown.substr(at, end - at);
        if (word.size() < head.size() + 2 || word.compare(0, head.size(), head) != 0 ||
            word.compare(word.size() - 2, 2, "?=") != 0)
            return false;
        decoded += base64_decode(word.substr(head.size(), word.size() - head.size() - 2));
        at = end + 1;
    }
    return decoded == given;
}

// RFC 5322 section 2.2.3: folding is undone by taking out the CR LF before white space.
std::string unfold(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += field[i];
    }
    return out;
}

// The longest word of a display name that stays as written: a folded line " NAME <addr-spec>"
// holds at most 998 octets.
std::size_t name_room(const Mailbox& mailbox) { return 998 - 1 - addr_spec(mailbox).size() - 3; }

void check_round_trip(const std::string& text, const AddressList& list)
{
    const std::string field = header_field("To", address_list_pieces(list, kCharset));
    const std::string value = unfold(field).substr(4);
    AddressList again;
    std::string error;
    if (!parse_address_list(value, again, error))
        fail("the header form does not parse", text, value + "\n" + error);
    if (again.size() != list.size())
        fail("the header form has another number of addresses", text, value);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Address& a = list[i];
        const Address& b = again[i];
        if (a.isGroup != b.isGroup || a.mailboxes.size() != b.mailboxes.size() ||
            (a.isGroup && !same_name(b.groupName, a.groupName)))
            fail("a group does not read back", text, value);
        for (std::size_t m = 0; m < a.mailboxes.size(); ++m)
            if (addr_spec(a.mailboxes[m]) != addr_spec(b.mailboxes[m]) ||
                !same_name(b.mailboxes[m].displayName, a.mailboxes[m].displayName, name_room(a.mailboxes[m])))
                fail("a mailbox does not read back", text, value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AddressList list;
    std::string error;
    if (!parse_address_list(text, list, error)) {
        if (error.find_first_of("\r\n") != std::string::npos)
            fail("an error line holds a line break", text, error);
        return 0;
    }
    for (const Mailbox& m : list_mailboxes(list))
        if (!safe_envelope(envelope_address(m)))
            fail("an envelope address could change the SMTP command", text, envelope_address(m));
    check_round_trip(text, list);
    Mailbox one;
    if (parse_mailbox(text, one, error) != is_single_mailbox(list))
        fail("parse_mailbox disagrees with the list", text, error);
    return 0;
}
