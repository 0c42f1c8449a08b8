// libFuzzer target for CQelSmtpMail::CreatMessage: a mail built from fuzzed fields must come out
// as a well-formed message (RFC 5322 lines and header section, RFC 2046 multipart structure) whose
// parts decode back to exactly what went in (RFC 2045 Base64 and 7bit, RFC 2047 encoded words).
// In the classic layout every byte of the header is checked; in the modern one (SetModernFormat)
// the header holds no control byte and only the fields the mail asked for, in their order, the
// subject and the sender read back, and the body and attachments decode to what went in.
//
// Input layout (every read past the end gives zeros or an empty field):
//   flags   bits 0-1 charset from kCharsets; bit 2 a fuzzed charset token instead; bit 3 Date and
//           Message-ID; bit 4 no Subject; bit 5 a sender name; bit 6 the modern layout
//   counts  bits 0-3 recipients (0..15); bits 4-5 attachments (0..3)
//   [charset field] [sender name field] sender field
//   per recipient: kind byte (To, Cc, Bcc by value % 3), address field
//   subject field, body field
//   per attachment: path selector byte, [name field for selector 7], content field
// A field is a 2-byte little-endian length, cut to what is left, then that many bytes.
//
// Attachments are files in a private directory made once; composing runs inside it, so that paths
// without a '/' are real files too.
#include "qelmail/QelSmtpMail.h"
#include "message/address.h"

#include "base64_value.h"
#include "text/charset.h"
#include "message/media_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace qelmail;

namespace {

const char* const kCharsets[] = {"gb2312", "utf-8", "us-ascii", "gb18030"};
const char kDelimiter[] = "--simple boundary";
const char kClose[] = "--simple boundary--";

// Addresses are kept far below the line limit: an address longer than a line cannot be folded.
constexpr std::size_t kMaxAddress = 200;
// Display names and file names stay short: each goes into its header line as one encoded word.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxToken = 40;
constexpr std::size_t kMaxAttachment = 1024;
constexpr std::size_t kMaxLine = 998;

std::string g_dir;

struct Reader {
    const std::uint8_t* p;
    std::size_t left;

    std::uint8_t byte()
    {
        if (!left)
            return 0;
        --left;
        return *p++;
    }
    std::string field(std::size_t cap)
    {
        std::size_t n = byte();
        n |= std::size_t(byte()) << 8;
        if (n > left)
            n = left;
        std::string text(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        if (text.size() > cap)
            text.resize(cap);
        return text;
    }
};

[[noreturn]] void fail(const std::string& what, const std::string& message)
{
    std::fprintf(stderr, "fuzz_compose: %s\n--- message (%zu bytes) ---\n", what.c_str(), message.size());
    std::fwrite(message.data(), 1, message.size() < 8192 ? message.size() : 8192, stderr);
    std::fputs("\n---\n", stderr);
    std::abort();
}

// Strict Base64: whole groups of 4, padding only at the end. False on anything else.
bool b64_strict(const std::string& text, std::string& out, bool last)
{
    if (text.size() % 4)
        return false;
    for (std::size_t g = 0; g < text.size(); g += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[g + k]);
            if (c == '=') {
                if (k < 2 || !last || g + 4 != text.size())
                    return false;
                v[k] = 0;
                ++pad;
            } else {
                if (pad)
                    return false;
                v[k] = base64_value(c);
                if (v[k] < 0)
                    return false;
            }
        }
        const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                   (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out += static_cast<char>(bits >> 16);
        if (pad < 2)
            out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(bits & 0xff);
    }
    return true;
}

// "=?" charset "?B?" base64 "?=" (RFC 2047) with the message's charset; false when it is not one.
bool decode_word(const std::string& word, const std::string& charset, std::string& out)
{
    const std::string head = "=?" + charset + "?B?";
    if (word.size() < head.size() + 2 || word.compare(0, head.size(), head) != 0 ||
        word.compare(word.size() - 2, 2, "?=") != 0)
        return false;
    return b64_strict(word.substr(head.size(), word.size() - head.size() - 2), out, true);
}

// Bare LF and bare CR become CR LF; CR LF stays (RFC 2046 section 4.1.1).
std::string canonical(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* sep)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        std::abort();
}

void remove_dir() { std::filesystem::remove_all(g_dir); }

// A display name as the header shows it: the same text, or for a name with bytes above 0x7F the
// encoded word of it in the mail's charset.
bool same_name(const std::string& shown, const std::string& given, const std::string& charset)
{
    for (const char c : given)
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::string decoded;
            return decode_word(shown, charset, decoded) && decoded == given;
        }
    return shown == given;
}

// The unfolded value of an address field against the texts it was made from.
bool same_list(const std::string& value, const std::vector<std::string>& texts, const std::string& charset)
{
    AddressList shown, given;
    std::string error;
    if (texts.empty())
        return value.empty(); // "To: " alone, as the classic header has it
    if (!parse_address_list(value, shown, error))
        return false;
    for (const std::string& text : texts) {
        AddressList one;
        if (!parse_address_list(text, one, error))
            return false;
        given.insert(given.end(), one.begin(), one.end());
    }
    if (shown.size() != given.size())
        return false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Address& a = shown[i];
        const Address& b = given[i];
        if (a.isGroup != b.isGroup || a.mailboxes.size() != b.mailboxes.size() ||
            (a.isGroup && !same_name(a.groupName, b.groupName, charset)))
            return false;
        for (std::size_t m = 0; m < a.mailboxes.size(); ++m)
            if (addr_spec(a.mailboxes[m]) != addr_spec(b.mailboxes[m]) ||
                !same_name(a.mailboxes[m].displayName, b.mailboxes[m].displayName, charset))
                return false;
    }
    return true;
}

struct Attachment {
    std::string path;
    std::string bytes;
};

// The attachment naming rules of CreatMessage: the name is what follows the last '/' (or, with
// none, the last '\'), the whole path when it has neither; the extension what follows the last '.'
// of the name, none without one. Nothing carries over from the attachment before.
const char* content_type(const std::string& extension)
{
    for (std::size_t i = 0; i < kMediaTypeCount; ++i)
        if (extension == kMediaTypes[i].extension)
            return kMediaTypes[i].type;
    return kDefaultMediaType;
}

std::string attachment_path(std::uint8_t selector, std::size_t index, Reader& in)
{
    const std::string i = std::to_string(index);
    switch (selector & 7) {
    case 0: return "a" + i;
    case 1: return "a" + i + ".txt";
    case 2: return "sub/b" + i + ".png";
    case 3: return "sub/c" + i;
    case 4: return "d" + i + ".x/e";
    case 5: return g_dir + "/f" + i + ".html";
    case 6: return "g" + i + "\\h.gif";
    default: {
        std::string name = in.field(kMaxName);
        for (char& c : name)
            if (c == '/' || c == '\0')
                c = '_';
        name += "_" + i; // never empty, "." or "..", and distinct per index
        return (selector & 8) ? "sub/" + name : name;
    }
    }
}

// Base64 lines of one part: lines of at most 76 characters (RFC 2045 section 6.8), then only empty
// lines up to the delimiter; '=' only at the end of the last line.
bool decode_lines(const std::vector<std::string>& lines, std::size_t from, std::size_t to, std::string& out)
{
    std::size_t end = from;
    while (end < to && !lines[end].empty())
        ++end;
    for (std::size_t k = end; k < to; ++k)
        if (!lines[k].empty())
            return false;
    for (std::size_t k = from; k < end; ++k)
        if (lines[k].size() > 76 || !b64_strict(lines[k], out, k + 1 == end))
            return false;
    return true;
}

// RFC 2047 section 6.2 over an unfolded unstructured value: encoded words decoded, the white
// space between two adjacent ones dropped, every other word as it stands. False when an encoded
// word does not decode.
bool decode_phrase(const std::string& value, const std::string& charset, std::string& out)
{
    out.clear();
    bool lastEncoded = false;
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        const std::size_t space = value.find(' ', at);
        const std::string word = value.substr(at, space - at);
        std::string decoded;
        const bool encoded = starts_with(word, "=?") && decode_word(word, charset, decoded);
        if (starts_with(word, "=?") && !encoded)
            return false;
        if (!first && !(encoded && lastEncoded))
            out += ' ';
        out += encoded ? decoded : word;
        lastEncoded = encoded;
        if (space == std::string::npos)
            return true;
        at = space + 1;
    }
}

// Quoted-printable (RFC 2045 section 6.7) as the composer writes it: "=XX", soft line breaks.
bool qp_decode(const std::string& text, std::string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// A name as the address parser gives back words outside quotes: runs of spaces made one, none at
// the ends.
std::string loose(std::string name)
{
    for (std::size_t at; (at = name.find("  ")) != std::string::npos;)
        name.erase(at, 1);
    if (!name.empty() && name.front() == ' ')
        name.erase(0, 1);
    if (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// One entity of a modern message: its header fields unfolded, and its body.
struct Entity {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

bool parse_entity(const std::string& text, Entity& entity)
{
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::size_t at = 0;
    while (at < end) {
        std::size_t eol = text.find("\r\n", at);
        const std::string line = text.substr(at, eol - at);
        at = eol + 2;
        if (line[0] == ' ' && !entity.fields.empty()) {
            entity.fields.back().second += line;
            continue;
        }
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0)
            return false;
        entity.fields.push_back({line.substr(0, colon), line.substr(colon + 2)});
    }
    entity.body = text.substr(end + 4);
    return true;
}

std::string field_of(const Entity& entity, const char* name)
{
    for (const auto& field : entity.fields)
        if (field.first == name)
            return field.second;
    return "";
}

// The bytes a single part's body stands for, by its Content-Transfer-Encoding.
bool decode_body(const Entity& part, bool topLevel, std::string& out, const std::string& message)
{
    const std::string encoding = field_of(part, "Content-Transfer-Encoding");
    std::string body = part.body;
    if (!topLevel && body.size() >= 2)
        body.resize(body.size() - 2); // the CR LF that belongs to the delimiter after the part
    if (encoding == "7bit") {
        out = body;
        for (const char c : out)
            if (c == 0 || static_cast<unsigned char>(c) > 127)
                fail("7bit part holds a NUL or 8-bit byte", message);
        return true;
    }
    if (encoding == "quoted-printable")
        return qp_decode(body, out);
    if (encoding != "base64")
        return false;
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(body.substr(at, end - at));
    if (at != body.size())
        lines.push_back(body.substr(at));
    return decode_lines(lines, 0, lines.size(), out);
}

struct ModernMail {
    std::string charset, sendName, senderSpec, subject, body;
    bool hasSubject, standard;
    std::vector<std::string> to, cc;
    std::vector<Attachment> attachments;
};

// The header of a modern message: printable throughout (no control byte from a field reaches a
// line raw, RFC 5322 section 2.2), and exactly the fields the mail asked for, in their order.
void check_modern_header(const ModernMail& m, const Entity& top, const std::vector<std::string>& lines,
                         std::size_t headerEnd, const std::string& message)
{
    for (std::size_t k = 0; k < headerEnd; ++k)
        for (const char c : lines[k])
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                fail("header line " + std::to_string(k + 1) + " holds a control byte", message);
    std::vector<std::string> names{"From"};
    if (!m.to.empty())
        names.push_back("To");
    if (!m.cc.empty())
        names.push_back("Cc");
    if (m.hasSubject)
        names.push_back("Subject");
    if (m.standard)
        names.insert(names.end(), {"Date", "Message-ID"});
    names.insert(names.end(), {"User-Agent", "MIME-Version", "Content-Type"});
    if (m.attachments.empty())
        names.push_back("Content-Transfer-Encoding");
    std::vector<std::string> shown;
    for (const auto& field : top.fields)
        shown.push_back(field.first);
    if (shown != names)
        fail("the header fields are " + join(shown, ", ") + " instead of " + join(names, ", "), message);
    std::string decoded;
    if (m.hasSubject && (!decode_phrase(field_of(top, "Subject"), m.charset, decoded) || decoded != m.subject))
        fail("Subject does not read back as the subject", message);
    if (m.senderSpec.empty())
        return; // no sender (refused only when sending): nothing to read back
    Mailbox from;
    std::string error;
    if (!parse_mailbox(field_of(top, "From"), from, error) || addr_spec(from) != m.senderSpec)
        fail("From does not read back as the sender", message);
    if (!m.sendName.empty() && (!decode_phrase(from.displayName, m.charset, decoded) ||
                                (decoded != m.sendName && loose(decoded) != loose(m.sendName))))
        fail("From does not read back as the sender's name", message);
}

// The body of a modern message: the HTML body alone, or it and each attachment in the parts of a
// multipart/mixed, each decoding to what went in.
void check_modern(const ModernMail& m, const std::vector<std::string>& lines, std::size_t headerEnd,
                  const std::string& message)
{
    Entity top;
    if (!parse_entity(message, top))
        fail("the modern message does not parse", message);
    check_modern_header(m, top, lines, headerEnd, message);
    std::vector<Entity> parts;
    if (m.attachments.empty()) {
        parts.push_back(top);
    } else {
        const std::string type = field_of(top, "Content-Type");
        const std::string prefix = "multipart/mixed; boundary=\"";
        if (!starts_with(type, prefix.c_str()) || type.back() != '"')
            fail("a mail with attachments is not multipart/mixed", message);
        const std::string delimiter = "--" + type.substr(prefix.size(), type.size() - prefix.size() - 1);
        std::size_t at = top.body.find(delimiter + "\r\n");
        if (at != 0)
            fail("the multipart body does not start with its delimiter", message);
        for (;;) {
            at += delimiter.size() + 2;
            const std::size_t next = top.body.find("\r\n" + delimiter, at - 2);
            if (next == std::string::npos)
                fail("a part has no delimiter after it", message);
            Entity part;
            if (!parse_entity(top.body.substr(at, next + 2 - at), part))
                fail("a part does not parse", message);
            parts.push_back(part);
            at = next + 2;
            if (top.body.compare(at, delimiter.size() + 4, delimiter + "--\r\n") == 0)
                break;
        }
        if (at + delimiter.size() + 4 != top.body.size())
            fail("text after the close delimiter", message);
    }
    if (parts.size() != 1 + m.attachments.size())
        fail(std::to_string(parts.size()) + " parts for " + std::to_string(m.attachments.size()) + " attachments",
             message);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string bytes;
        if (!decode_body(parts[i], m.attachments.empty(), bytes, message) ||
            bytes != (i == 0 ? canonical(m.body) : m.attachments[i - 1].bytes))
            fail("part " + std::to_string(i + 1) + " does not decode to what went in", message);
    }
}

// Composing runs inside the private directory (see Composing), so a crash there would leave its
// input in that directory: a relative -artifact_prefix, or none, is made to name the starting one.
// libFuzzer reads its flags only after LLVMFuzzerInitialize returns.
void absolute_artifact_prefix(int* argc, char*** argv)
{
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    const std::string cwd = std::filesystem::current_path().string() + "/";
    const std::string prefix = "-artifact_prefix=";
    bool hasPrefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (starts_with(arg, prefix.c_str())) {
            hasPrefix = true;
            if (arg.size() == prefix.size() || arg[prefix.size()] != '/')
                arg = prefix + cwd + arg.substr(prefix.size());
        }
        args.push_back(arg);
    }
    if (!hasPrefix)
        args.push_back(prefix + cwd);
    for (std::string& arg : args)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();
}

// The working directory is the private one only while CreatMessage runs, so that attachment paths
// without a '/' name its files and libFuzzer's own relative paths keep working.
struct Composing {
    int home;
    Composing() : home(open(".", O_RDONLY | O_DIRECTORY))
    {
        if (home < 0 || chdir(g_dir.c_str()) != 0)
            std::abort();
    }
    ~Composing()
    {
        if (fchdir(home) != 0)
            std::abort();
        close(home);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    absolute_artifact_prefix(argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelmail-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        std::abort();
    g_dir = tmpl;
    std::atexit(remove_dir);
    for (const char* d : {"sub", "d0.x", "d1.x", "d2.x"})
        if (mkdir((g_dir + "/" + d).c_str(), 0700) != 0)
            std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{data, size};
    const std::uint8_t flags = in.byte();
    const std::uint8_t counts = in.byte();
    const std::string charset = (flags & 4) ? in.field(kMaxToken) : kCharsets[flags & 3];
    const bool standard = flags & 8;
    const bool hasSubject = !(flags & 16);
    const bool modern = flags & 64;
    const std::string sendName = (flags & 32) ? in.field(kMaxName) : "";
    const std::string sender = in.field(kMaxAddress);
    std::vector<std::string> to, cc, bcc;
    for (int r = counts & 15; r > 0; --r) {
        const int kind = in.byte() % 3;
        std::string address = in.field(kMaxAddress);
        (kind == 0 ? to : kind == 1 ? cc : bcc).push_back(address);
    }
    const std::string subject = in.field(size);
    const std::string body = in.field(size);
    std::vector<Attachment> attachments;
    for (int a = 0; a < ((counts >> 4) & 3); ++a) {
        const std::uint8_t selector = in.byte();
        Attachment att;
        att.path = attachment_path(selector, attachments.size(), in);
        att.bytes = in.field(kMaxAttachment);
        attachments.push_back(att);
    }

    CQelSmtpMail mail(charset);
    if (!sendName.empty())
        mail.SetSendName(sendName);
    mail.SetSendMail(sender);
    for (const auto& a : to)
        mail.AddRecvMail(a);
    for (const auto& a : cc)
        mail.AddCcMail(a);
    for (const auto& a : bcc)
        mail.AddBccMail(a);
    if (hasSubject)
        mail.SetSubject(subject);
    mail.SetBodyContent(body);
    mail.SetStandardHeaders(standard);
    mail.SetModernFormat(modern);
    std::string refused;
    if (!mail.CheckFields(refused))
        return 0; // a charset or address the sender refuses: such a mail never goes out
    for (const auto& att : attachments) {
        write_file(att.path[0] == '/' ? att.path : g_dir + "/" + att.path, att.bytes);
        mail.AddAttachment(att.path);
    }

    {
        Composing here;
        mail.CreatMessage();
    }
    const std::string message = mail.GetMessage();
    if (mail.AttachmentFailed())
        fail("an attachment that is a readable file was reported unreadable", message);

    // Lines: CR LF everywhere, nothing bare, at most 998 octets (RFC 5322 section 2.1.1).
    std::vector<std::string> lines;
    {
        std::size_t at = 0;
        for (std::size_t end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(message.substr(at, end - at));
        if (at != message.size())
            fail("message does not end with CR LF", message);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].find_first_of("\r\n") != std::string::npos)
                fail("bare CR or LF in line " + std::to_string(k + 1), message);
            if (lines[k].size() > kMaxLine)
                fail("line " + std::to_string(k + 1) + " has " + std::to_string(lines[k].size()) + " octets",
                     message);
        }
    }

    // Header section: "Name: value" lines or folded continuations up to the first empty line.
    std::size_t headerEnd = 0;
    while (headerEnd < lines.size() && !lines[headerEnd].empty())
        ++headerEnd;
    if (headerEnd == lines.size())
        fail("no empty line ends the header section", message);
    for (std::size_t k = 0; k < headerEnd; ++k) {
        const std::string& l = lines[k];
        if (l[0] == ' ')
            continue;
        const std::size_t colon = l.find(": ");
        bool ok = colon != std::string::npos && colon > 0;
        for (std::size_t c = 0; ok && c < colon; ++c)
            ok = l[c] > 32 && l[c] < 127 && l[c] != ':';
        if (!ok)
            fail("header line " + std::to_string(k + 1) + " is neither a field nor a continuation", message);
    }

    if (modern) {
        Mailbox senderBox;
        std::string error;
        if (!sender.empty() && !parse_mailbox(sender, senderBox, error))
            fail("CheckFields passed a sender the parser refuses: " + error, message);
        check_modern({charset, sendName, sender.empty() ? "" : addr_spec(senderBox), subject, body, hasSubject, standard,
                      to, cc, attachments},
                     lines, headerEnd, message);
        return 0;
    }

    // The header fields in their order, each value as it went in.
    std::size_t k = 0;
    auto expect = [&](const std::string& line) {
        if (k >= headerEnd || lines[k] != line)
            fail("header line " + std::to_string(k + 1) + " should be: " + line, message);
        ++k;
    };
    // A field with its continuation lines; returns the first line's value and the rest, unfolded.
    auto field = [&](const char* name, std::vector<std::string>& pieces) {
        const std::string prefix = std::string(name) + ": ";
        if (k >= headerEnd || !starts_with(lines[k], prefix.c_str()))
            fail("header line " + std::to_string(k + 1) + " should be the " + name + " field", message);
        pieces.push_back(lines[k++].substr(prefix.size()));
        while (k < headerEnd && lines[k][0] == ' ')
            pieces.push_back(lines[k++].substr(1));
    };
    // Addresses: what the header says must read back, through the same parser, as the mailboxes
    // that were given; a bare addr-spec must be there byte for byte.
    // An empty sender (the classic default, refused only when sending) is written as it is.
    Mailbox senderBox;
    std::string parseError;
    if (!sender.empty() && !parse_mailbox(sender, senderBox, parseError))
        fail("CheckFields passed a sender the parser refuses: " + parseError, message);
    const std::string senderSpec = sender.empty() ? "" : addr_spec(senderBox);
    {
        std::vector<std::string> from;
        field("From", from);
        if (from.size() != 1)
            fail("From is folded", message);
        if (sendName.empty()) {
            Mailbox shown;
            if (sender.empty() ? !from[0].empty()
                               : !parse_mailbox(from[0], shown, parseError) || addr_spec(shown) != senderSpec ||
                                     !same_name(shown.displayName, senderBox.displayName, charset))
                fail("From does not read back as the sender", message);
            if (senderBox.displayName.empty() && senderSpec == sender && from[0] != sender)
                fail("From is not the bare sender address as given", message);
        } else {
            const std::string tail = " <" + senderSpec + ">";
            std::string name;
            if (from[0].size() < tail.size() || from[0].compare(from[0].size() - tail.size(), tail.size(), tail) != 0 ||
                !decode_word(from[0].substr(0, from[0].size() - tail.size()), charset, name) || name != sendName)
                fail("From is not the encoded sender name and <address>", message);
        }
    }
    expect("Reply-To: " + senderSpec);
    for (const auto* list : {&to, &cc}) {
        if (list == &cc && cc.empty())
            continue;
        std::vector<std::string> pieces;
        field(list == &to ? "To" : "Cc", pieces);
        if (!same_list(join(pieces, " "), *list, charset))
            fail(std::string(list == &to ? "To" : "Cc") + " does not read back as the recipients", message);
        // A list of bare addr-specs is the classic line: the addresses as given, joined by ",",
        // folded after a comma only.
        bool bare = true;
        for (const std::string& text : *list) {
            Mailbox m;
            bare = bare && parse_mailbox(text, m, parseError) && m.displayName.empty() && addr_spec(m) == text;
        }
        if (bare && join(pieces, "") != join(*list, ","))
            fail(std::string(list == &to ? "To" : "Cc") + " does not list the recipients as given", message);
        for (std::size_t p = 0; bare && p + 1 < pieces.size(); ++p)
            if (pieces[p].empty() || pieces[p].back() != ',')
                fail("address list folded elsewhere than after a comma", message);
    }
    if (hasSubject) {
        std::vector<std::string> words;
        field("Subject", words);
        std::string decoded;
        for (const std::string& w : words) {
            if (!decode_word(w, charset, decoded))
                fail("Subject line is not one encoded word: " + w, message);
            // Folded into several words: each at most 75 characters (RFC 2047 section 2).
            if (words.size() > 1 && w.size() > 75)
                fail("folded Subject has an encoded word of " + std::to_string(w.size()) + " characters",
                     message);
        }
        if (decoded != subject)
            fail("Subject does not decode to the subject", message);
    }
    if (standard) {
        if (k + 1 >= headerEnd || !starts_with(lines[k], "Date: ") || !starts_with(lines[k + 1], "Message-ID: <") ||
            lines[k + 1].back() != '>')
            fail("Date and Message-ID should follow the Subject", message);
        k += 2;
    }
    expect("X-Mailer: Skorvan (v3.02) Professional");
    expect("Mime-Version: 1.0");
    expect("Content-Type: multipart/mixed;boundary=\"simple boundary\"");
    if (k != headerEnd)
        fail("header line " + std::to_string(k + 1) + " is not expected here", message);

    // Multipart structure (RFC 2046 section 5.1.1): one delimiter per part, the close delimiter
    // once as the last line, and no other line that a reader could take for either.
    std::vector<std::size_t> delimiters;
    for (std::size_t l = headerEnd; l < lines.size(); ++l) {
        if (lines[l] == kDelimiter)
            delimiters.push_back(l);
        else if (starts_with(lines[l], kDelimiter) && !(lines[l] == kClose && l + 1 == lines.size()))
            fail("line " + std::to_string(l + 1) + " looks like a delimiter", message);
    }
    if (delimiters.size() != 1 + attachments.size())
        fail(std::to_string(delimiters.size()) + " delimiter lines for " + std::to_string(attachments.size()) +
                 " attachments",
             message);
    if (lines.back() != kClose)
        fail("the close delimiter is not the last line", message);
    delimiters.push_back(lines.size() - 1);

    // The body part: 7bit text as it went in (with canonical line ends), or Base64 of that text.
    {
        const std::size_t d = delimiters[0];
        const std::string text = canonical(body);
        if (d + 3 >= delimiters[1] || lines[d + 1] != "Content-Type: text/html;charset=\"" + charset + "\"" ||
            !lines[d + 3].empty())
            fail("body part headers", message);
        if (lines[d + 2] == "Content-Transfer-Encoding: 7BIT") {
            std::vector<std::string> content(lines.begin() + static_cast<std::ptrdiff_t>(d + 4),
                                             lines.begin() + static_cast<std::ptrdiff_t>(delimiters[1]));
            if (join(content, "\r\n") != text + "\r\n\r\n")
                fail("7BIT body part is not the body followed by CR LF CR LF", message);
            for (const char c : text)
                if (c == 0 || static_cast<unsigned char>(c) > 127)
                    fail("7BIT body part holds a NUL or 8-bit byte", message);
        } else if (lines[d + 2] == "Content-Transfer-Encoding: base64") {
            std::string decoded;
            if (!decode_lines(lines, d + 4, delimiters[1], decoded) || decoded != text)
                fail("base64 body part does not decode to the body", message);
        } else {
            fail("body part has no known Content-Transfer-Encoding", message);
        }
    }

    // Attachment parts, in order: the name and type headers by the naming rules, and Base64 lines
    // that decode to the file's bytes.
    for (std::size_t a = 0; a < attachments.size(); ++a) {
        const std::string& path = attachments[a].path;
        std::string name = path;
        std::size_t at = path.rfind('/');
        if (at == std::string::npos)
            at = path.rfind('\\');
        if (at != std::string::npos)
            name = path.substr(at + 1);
        std::string extension;
        if ((at = name.rfind('.')) != std::string::npos)
            extension = name.substr(at + 1);
        // A text part whose bytes are not all 7-bit names its charset: utf-8 when they are UTF-8.
        const std::string media = content_type(extension);
        const std::string& bytes = attachments[a].bytes;
        std::string parameter;
        if (starts_with(media, "text/") &&
            std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
            parameter = "charset=\"" + (is_valid_utf8(bytes) ? std::string("utf-8") : charset) + "\";";

        const std::size_t d = delimiters[1 + a];
        const std::string type = "Content-Type: " + media + parameter + "\tname=\"";
        const std::string disposition = "Content-Disposition:attachment;filename=\"";
        std::string n1, n2;
        if (d + 4 >= delimiters[2 + a] || !starts_with(lines[d + 1], type.c_str()) ||
            lines[d + 1].back() != '"' ||
            !decode_word(lines[d + 1].substr(type.size(), lines[d + 1].size() - type.size() - 1), charset, n1) ||
            !starts_with(lines[d + 2], disposition.c_str()) || lines[d + 2].back() != '"' ||
            !decode_word(lines[d + 2].substr(disposition.size(), lines[d + 2].size() - disposition.size() - 1),
                         charset, n2) ||
            n1 != name || n2 != name || lines[d + 3] != "Content-Transfer-Encoding:base64" ||
            !lines[d + 4].empty())
            fail("headers of attachment " + std::to_string(a + 1) + " (" + path + ")", message);
        std::string decoded;
        if (!decode_lines(lines, d + 5, delimiters[2 + a], decoded) || decoded != attachments[a].bytes)
            fail("attachment " + std::to_string(a + 1) + " does not decode to the file's bytes", message);
    }

    // CreatMessage rebuilds from the fields: a second call gives the same message.
    if (!standard) {
        {
            Composing here;
            mail.CreatMessage();
        }
        if (mail.GetMessage() != message)
            fail("a second CreatMessage gave a different message", message);
    }
    return 0;
}
