#include "message/address.h"

#include "text/mail_text.h"
#include "text/utf8.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qelmail {

namespace {

// Comments nest (RFC 5322 section 3.2.2); deeper than this is not a name anybody writes.
constexpr int kMaxCommentDepth = 32;
// RFC 5321 section 4.5.3.1: a domain is at most 255 octets, a label at most 63 (RFC 1035).
constexpr std::size_t kMaxDomain = 255;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxAddress = 254;

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// atext with the UTF-8 bytes that RFC 6532 adds.
bool is_utf8_atext(unsigned char c) { return is_atext(c) || c >= 0x80; }

// RFC 5322 section 2.2.3: a CR LF followed by white space is folding, and goes.
std::string unfold(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && is_wsp(text[i + 2])) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool has_control_other_than_tab(const std::string& text)
{
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return true;
    }
    return false;
}

// A domain as SMTP carries it (RFC 5321 section 4.1.2): labels of letters, digits and inner
// hyphens, separated by single dots.
bool is_ldh_domain(const std::string& domain)
{
    if (domain.empty() || domain.size() > kMaxDomain)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = domain.find('.', start);
        if (end == std::string::npos)
            end = domain.size();
        const std::size_t length = end - start;
        if (length == 0 || length > kMaxLabel || domain[start] == '-' || domain[end - 1] == '-')
            return false;
        for (std::size_t i = start; i < end; ++i)
            if (!is_ascii_alnum(static_cast<unsigned char>(domain[i])) && domain[i] != '-')
                return false;
        if (end == domain.size())
            return true;
        start = end + 1;
    }
}

// An address literal (RFC 5321 section 4.1.3), brackets included: IPv4 or "IPv6:" and IPv6.
bool is_address_literal(const std::string& literal)
{
    const std::string inside = literal.substr(1, literal.size() - 2);
    unsigned char buffer[16];
    if (inside.size() > 5 && strncasecmp(inside.c_str(), "IPv6:", 5) == 0)
        return inet_pton(AF_INET6, inside.c_str() + 5, buffer) == 1;
    return inet_pton(AF_INET, inside.c_str(), buffer) == 1;
}

// Reads an address-list or a mailbox out of the unfolded text. Every method that fails leaves the
// first reason in m_error and returns false.
class Parser {
public:
    Parser(const std::string& text, EmptyItems empty) : m_text(text), m_skipEmpty(empty == EmptyItems::Skipped) {}

    bool List(AddressList& list);
    const std::string& Error() const { return m_error; }

private:
    bool Element(Address& out, bool inGroup);
    bool Group(Address& out, const std::string& name);
    bool Phrase(std::string& value, bool& spaced);
    bool QuotedString(std::string& content);
    bool Comment(std::string& content);
    bool AngleAddr(Mailbox& out);
    bool AddrSpec(Mailbox& out);
    bool LocalPart(std::string& out);
    bool Domain(Mailbox& out);
    bool NoComment();
    void SkipEmptyItems();
    bool AtEnd() const { return m_pos >= m_text.size(); }
    unsigned char Peek() const { return AtEnd() ? 0 : static_cast<unsigned char>(m_text[m_pos]); }
    void SkipWsp()
    {
        while (!AtEnd() && is_wsp(m_text[m_pos]))
            ++m_pos;
    }
    std::string Rest() const { return quote_for_error(m_text.substr(m_pos)); }
    bool Fail(const std::string& reason)
    {
        if (m_error.empty())
            m_error = reason;
        return false;
    }

    const std::string m_text;
    const bool m_skipEmpty;
    std::size_t m_pos = 0;
    std::string m_error;
};

bool Parser::List(AddressList& list)
{
    list.clear();
    SkipWsp();
    if (AtEnd())
        return m_skipEmpty || Fail("is empty");
    for (;;) {
        SkipEmptyItems();
        if (m_skipEmpty && AtEnd())
            return true;
        Address address;
        if (!Element(address, false))
            return false;
        list.push_back(address);
        SkipWsp();
        if (AtEnd())
            return true;
        if (Peek() != ',') {
            if (Peek() == '@')
                return Fail("has more than one \"@\" in an address");
            return Fail("has text after an address: " + Rest());
        }
        ++m_pos;
    }
}

// One mailbox or (outside a group) one group. A phrase is read first; what follows it tells which.
bool Parser::Element(Address& out, bool inGroup)
{
    SkipWsp();
    if (AtEnd() || Peek() == ',' || Peek() == ';')
        return Fail(AtEnd() ? "ends with an empty address" : "has an empty address before " +
                                  quote_for_error(std::string(1, static_cast<char>(Peek()))));
    const std::size_t start = m_pos;
    std::string phrase;
    bool spaced = false;
    if (!Phrase(phrase, spaced))
        return false;
    SkipWsp();
    Mailbox mailbox;
    switch (Peek()) {
    case '<':
        mailbox.displayName = phrase;
        if (!AngleAddr(mailbox) || !NoComment())
            return false;
        break;
    case ':':
        if (inGroup)
            return Fail("has a group inside a group");
        if (phrase.empty())
            return Fail("has a \":\" with no group name before it");
        return Group(out, phrase);
    case '@':
        if (spaced)
            return Fail("has a name before the address without angle brackets: write it as \"Name <address>\"");
        m_pos = start;
        if (!AddrSpec(mailbox))
            return false;
        SkipWsp();
        if (Peek() == '(') {
            if (!Comment(mailbox.displayName) || !NoComment())
                return false;
        }
        break;
    case '(':
        return NoComment();
    default:
        if (!phrase.empty() && AtEnd() && m_text.find_first_not_of(" \t") == start)
            return Fail("has no \"@\"");
        if (!phrase.empty())
            return Fail("has no \"@\" in " + quote_for_error(m_text.substr(start, m_pos - start)));
        return Fail("has " + Rest() + " where an address should start");
    }
    out.isGroup = false;
    out.mailboxes.assign(1, mailbox);
    return true;
}

bool Parser::Group(Address& out, const std::string& name)
{
    out.isGroup = true;
    out.groupName = name;
    out.mailboxes.clear();
    ++m_pos; // ':'
    SkipWsp();
    if (Peek() == ';') {
        ++m_pos;
        return true;
    }
    for (;;) {
        SkipEmptyItems();
        if (m_skipEmpty && Peek() == ';') {
            ++m_pos;
            return true;
        }
        Address member;
        if (!Element(member, true))
            return false;
        out.mailboxes.push_back(member.mailboxes.front());
        SkipWsp();
        if (Peek() == ',') {
            ++m_pos;
            continue;
        }
        if (Peek() == ';') {
            ++m_pos;
            return true;
        }
        if (AtEnd())
            return Fail("has a group " + quote_for_error(name + ":") + " without the closing \";\"");
        return Fail("has text after an address: " + Rest());
    }
}

// Words (atoms and quoted-strings) and dots, the phrase of RFC 5322 with its obsolete periods
// ("John Q. Public"). White space between words becomes one space; `spaced` tells whether there was
// any.
bool Parser::Phrase(std::string& value, bool& spaced)
{
    for (;;) {
        const std::size_t before = m_pos;
        SkipWsp();
        const bool space = m_pos > before;
        std::string word;
        if (Peek() == '"') {
            if (!QuotedString(word))
                return false;
        } else if (Peek() == '.') {
            word = ".";
            ++m_pos;
        } else if (!AtEnd() && is_utf8_atext(Peek())) {
            const std::size_t from = m_pos;
            while (!AtEnd() && is_utf8_atext(Peek()))
                ++m_pos;
            word = m_text.substr(from, m_pos - from);
        } else {
            m_pos = before;
            return true;
        }
        if (space && before > 0 && !value.empty()) {
            value += ' ';
            spaced = true;
        }
        value += word;
    }
}

bool Parser::QuotedString(std::string& content)
{
    ++m_pos; // '"'
    for (;;) {
        if (AtEnd())
            return Fail("has a quoted-string without its closing quote");
        const char c = m_text[m_pos++];
        if (c == '"')
            return true;
        if (c == '\\') {
            if (AtEnd())
                return Fail("has a quoted-string without its closing quote");
            content += m_text[m_pos++];
        } else {
            content += c;
        }
    }
}

// A comment, nested comments and quoted-pairs included; `content` gets its text without the
// outer parentheses and without white space at either end.
bool Parser::Comment(std::string& content)
{
    int depth = 0;
    std::string text;
    do {
        if (AtEnd())
            return Fail("has a comment without its closing \")\"");
        const char c = m_text[m_pos++];
        if (c == '\\' && !AtEnd()) {
            text += m_text[m_pos++];
            continue;
        }
        if (c == '(' && ++depth > kMaxCommentDepth)
            return Fail("has comments nested too deeply");
        if (c == ')')
            --depth;
        if (depth > 0 && !(c == '(' && depth == 1))
            text += c;
    } while (depth > 0);
    const std::size_t first = text.find_first_not_of(" \t");
    content = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);
    return true;
}

// Commas with nothing between them, when such empty items are skipped.
void Parser::SkipEmptyItems()
{
    while (m_skipEmpty && Peek() == ',') {
        ++m_pos;
        SkipWsp();
    }
}

// After a mailbox: a comment here would be dropped or misread, so it is refused.
bool Parser::NoComment()
{
    SkipWsp();
    if (Peek() != '(')
        return true;
    return Fail("has a comment that does not follow a bare address (only \"address (Name)\" is understood)");
}

bool Parser::AngleAddr(Mailbox& out)
{
    ++m_pos; // '<'
    SkipWsp();
    if (Peek() == '>')
        return Fail("has an empty address \"<>\"");
    if (Peek() == '@')
        return Fail("has a source route (\"<@host:address>\"), which is not sent");
    if (!AddrSpec(out))
        return false;
    SkipWsp();
    if (Peek() == '>') {
        ++m_pos;
        return true;
    }
    if (AtEnd())
        return Fail("lacks the closing \">\" of an address");
    return Fail("has " + Rest() + " inside the angle brackets after the address");
}

bool Parser::AddrSpec(Mailbox& out)
{
    if (!LocalPart(out.localPart))
        return false;
    if (Peek() != '@') {
        if (AtEnd() || std::strchr(",;>", Peek()))
            return Fail("has no \"@\" and domain after " + quote_for_error(out.localPart));
        if (is_wsp(static_cast<char>(Peek())))
            return Fail("has a space inside the address " + quote_for_error(out.localPart + m_text.substr(m_pos)));
        return Fail("has " + Rest() + " inside the local part of an address");
    }
    ++m_pos;
    if (!Domain(out))
        return false;
    // RFC 5321 section 4.5.3.1.3: a path is at most 256 octets with its angle brackets.
    if (addr_spec(out).size() > kMaxAddress)
        return Fail("has an address that is longer than " + std::to_string(kMaxAddress) + " octets");
    return true;
}

// A dot-atom or a quoted-string (RFC 5322 section 3.4.1); the obsolete mixtures are refused, as
// SMTP has no room for them (RFC 5321 section 4.1.2).
bool Parser::LocalPart(std::string& out)
{
    const std::size_t from = m_pos;
    if (Peek() == '"') {
        std::string content;
        if (!QuotedString(content))
            return false;
        out = m_text.substr(from, m_pos - from);
        if (out.find('\t') != std::string::npos)
            return Fail("has a tab in the quoted local part " + quote_for_error(out) + ", which SMTP cannot carry");
    } else {
        while (!AtEnd() && (is_utf8_atext(Peek()) || Peek() == '.'))
            ++m_pos;
        out = m_text.substr(from, m_pos - from);
        if (out.empty())
            return Fail(Peek() == '@' ? "has nothing before \"@\"" : "has " + Rest() + " where an address should start");
        if (out.front() == '.' || out.back() == '.' || out.find("..") != std::string::npos)
            return Fail("has the local part " + quote_for_error(out) + ", which is not a dot-atom (a dot at an end or two in a row)");
    }
    if (has_8bit_byte(out) && !is_valid_utf8(out))
        return Fail("has the local part " + quote_for_error(out) + ", which is not UTF-8");
    return true;
}

bool Parser::Domain(Mailbox& out)
{
    const std::size_t from = m_pos;
    if (Peek() == '[') {
        const std::size_t close = m_text.find(']', m_pos);
        if (close == std::string::npos)
            return Fail("has an address literal without the closing \"]\"");
        m_pos = close + 1;
        out.domain = out.asciiDomain = m_text.substr(from, m_pos - from);
        if (!is_address_literal(out.domain))
            return Fail("has the address literal " + quote_for_error(out.domain) +
                        ", which is neither [IPv4] nor [IPv6:address]");
        return true;
    }
    while (!AtEnd() && (is_utf8_atext(Peek()) || Peek() == '.'))
        ++m_pos;
    out.domain = m_text.substr(from, m_pos - from);
    if (out.domain.empty())
        return Fail("has no domain after \"@\"");
    out.asciiDomain = out.domain;
    if (has_8bit_byte(out.domain)) {
        char* alabel = nullptr;
        const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(out.domain.c_str()),
                                      reinterpret_cast<uint8_t**>(&alabel), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK)
            return Fail("has the domain " + quote_for_error(out.domain) + ", which IDNA 2008 refuses: " + idn2_strerror(rc));
        out.asciiDomain = alabel;
        idn2_free(alabel);
    }
    if (!is_ldh_domain(out.asciiDomain))
        return Fail("has the domain " + quote_for_error(out.domain) +
                    ", which is not a domain name (letters, digits and inner hyphens between dots)");
    return true;
}

// A display name that may stand as it is: atoms separated by single spaces.
bool is_plain_phrase(const std::string& name)
{
    if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string::npos)
        return false;
    for (const char c : name)
        if (c != ' ' && !is_atext(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The text an error line quotes: all of it, or its start when it is too long to read in one line.
std::string quoted_text(const std::string& text)
{
    constexpr std::size_t kShown = 100;
    return text.size() <= kShown ? quote_for_error(text) : quote_for_error(text.substr(0, kShown)) + "...";
}

} // namespace

bool parse_address_list(const std::string& text, AddressList& list, std::string& error, EmptyItems empty)
{
    const std::string unfolded = unfold(text);
    Parser parser(unfolded, empty);
    if (has_unsafe_control(text)) {
        error = quoted_text(text) + " contains a control character";
        return false;
    }
    if (parser.List(list))
        return true;
    list.clear();
    error = quoted_text(text) + " " + parser.Error();
    return false;
}

bool parse_mailbox(const std::string& text, Mailbox& mailbox, std::string& error)
{
    AddressList list;
    if (!parse_address_list(text, list, error))
        return false;
    if (!is_single_mailbox(list)) {
        error = quoted_text(text) + (list.size() > 1 ? " holds more than one address" : " is a group, not one address");
        return false;
    }
    mailbox = list.front().mailboxes.front();
    return true;
}

bool is_single_mailbox(const AddressList& list)
{
    return list.size() == 1 && !list.front().isGroup && list.front().mailboxes.size() == 1;
}

std::vector<Mailbox> list_mailboxes(const AddressList& list)
{
    std::vector<Mailbox> all;
    for (const Address& address : list)
        all.insert(all.end(), address.mailboxes.begin(), address.mailboxes.end());
    return all;
}

std::string addr_spec(const Mailbox& mailbox) { return mailbox.localPart + "@" + mailbox.asciiDomain; }

std::string envelope_address(const Mailbox& mailbox) { return addr_spec(mailbox); }

std::string header_display_name(const std::string& name, const std::string& charset)
{
    if (has_8bit_byte(name))
        return encoded_word(charset, name);
    if (is_plain_phrase(name))
        return name;
    return quoted_string(name);
}

std::vector<HeaderPiece> mailbox_pieces(const Mailbox& mailbox, const std::string& charset, std::size_t used)
{
    const std::string address = addr_spec(mailbox);
    if (mailbox.displayName.empty())
        return {{address, Glue::None, false}};
    std::vector<HeaderPiece> pieces;
    const std::size_t room = kMaxLineOctets - 1 - address.size() - 3; // a folded line: SP name SP <address>
    if (!has_8bit_byte(mailbox.displayName)) {
        // A name too long for a line is folded at its spaces (folding white space may stand inside a
        // quoted-string too); one with a word that still does not fit goes as encoded words.
        const std::string phrase = header_display_name(mailbox.displayName, charset);
        if (phrase.size() <= room)
            pieces.push_back({phrase, Glue::None, false});
        else
            pieces = word_pieces(phrase);
        const auto tooLong = [room](const HeaderPiece& piece) { return piece.text.size() > room; };
        if (std::any_of(pieces.begin(), pieces.end(), tooLong))
            pieces.clear();
    }
    if (pieces.empty())
        pieces = encoded_word_pieces(charset, mailbox.displayName, used + address.size() + 3);
    pieces.push_back({"<" + address + ">", Glue::Space, false});
    return pieces;
}

std::string header_mailbox(const Mailbox& mailbox, const std::string& charset)
{
    std::string text;
    for (const HeaderPiece& piece : mailbox_pieces(mailbox, charset, 0))
        text += (text.empty() ? "" : " ") + piece.text;
    return text;
}

std::vector<HeaderPiece> address_list_pieces(const AddressList& list, const std::string& charset)
{
    std::vector<HeaderPiece> pieces;
    for (const Address& address : list) {
        const std::size_t first = pieces.size();
        if (address.isGroup)
            pieces.push_back({header_display_name(address.groupName, charset) + ":", Glue::None, false});
        for (std::size_t i = 0; i < address.mailboxes.size(); ++i) {
            std::vector<HeaderPiece> mailbox = mailbox_pieces(address.mailboxes[i], charset, 0);
            mailbox.front().glue = address.isGroup && i == 0 ? Glue::Space : Glue::Comma;
            pieces.insert(pieces.end(), mailbox.begin(), mailbox.end());
        }
        if (address.isGroup)
            pieces.back().text += ";";
        pieces[first].glue = Glue::Comma;
    }
    return pieces;
}

bool needs_smtputf8(const Mailbox& mailbox) { return has_8bit_byte(mailbox.localPart); }

bool has_unsafe_control(const std::string& text) { return has_control_other_than_tab(unfold(text)); }

} // namespace qelmail
