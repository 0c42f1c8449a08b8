#include "message/dkim.h"

#include "text/ascii.h"
#include "text/base64.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

namespace qelmail {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string base64_of(const unsigned char* data, std::size_t size)
{
    std::string out(base64_length(size), '\0');
    base64_encode_to(data, size, &out[0]);
    return out;
}

bool sha256(const std::string& data, unsigned char (&digest)[32])
{
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// A tag=value list folded at 78 characters: tags are kept whole, and a long value (h=, b=) is cut
// where RFC 6376 allows folding whitespace (after a colon in h=, anywhere in b=).
class TagWriter {
public:
    // The column count starts with the text already there: "DKIM-Signature: v=1;" is 20
    // characters, so a following " a=rsa-sha256;" leaves the line at 34.
    explicit TagWriter(std::string start) : m_text(std::move(start)), m_line(m_text.size()) {}
    void Tag(const std::string& tag, const std::vector<std::string>& parts, const char* joiner)
    {
        std::string first = tag + "=" + (parts.empty() ? "" : parts[0]);
        // The extra 1 keeps room for the ';' or the joiner that follows the piece, so that it
        // cannot be pushed past column 78.
        Break(first.size() + 1);
        Add(first);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            // The joiner leads the piece, so a fold inside h= falls in front of the colon and the
            // two stay together.
            const std::string piece = joiner + parts[i];
            Break(piece.size() + 1);
            Add(piece);
        }
        Add(";");
    }
    // b= as the last tag: the value is appended later, so only the tag is written here.
    void OpenLastTag(const std::string& tag)
    {
        // Reserves 11 columns for "b", so the tag moves to a new line once the current one is past
        // 66. From 66, the space and "b=" reach 69, which leaves 9 columns for the start of the
        // signature.
        Break(tag.size() + 10);
        Add(tag + "=");
    }
    std::string& Text() { return m_text; }
    std::size_t Line() const { return m_line; }

private:
    void Break(std::size_t needed)
    {
        // The 1 stands for the space that would separate the tags. A line holding only its fold
        // space is not folded again, since that would leave a line of nothing but whitespace; an
        // overlong piece simply stays whole there.
        if (m_line + 1 + needed > 78 && m_line > 1) {
            m_text += "\r\n ";
            m_line = 1;
        } else if (m_text.back() == ';') {
            m_text += ' ';
            ++m_line;
        }
    }
    void Add(const std::string& piece)
    {
        m_text += piece;
        m_line += piece.size();
    }
    std::string m_text;
    std::size_t m_line;
};

std::vector<std::string> chunks(const std::string& text, std::size_t size)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += size)
        out.push_back(text.substr(at, size));
    return out;
}

// The header fields h= names, each picked from the bottom of the header (RFC 6376 section 5.4.2),
// in relaxed canonical form.
std::string signed_header_data(const std::vector<RawHeaderField>& fields, const std::vector<std::string>& names)
{
    // Marks fields already taken, so a name listed twice picks two different fields, the lowest
    // first. A name with no field left adds nothing to the data, which is what happens to the
    // extra From.
    std::vector<bool> used(fields.size(), false);
    std::string data;
    for (const std::string& name : names) {
        for (std::size_t i = fields.size(); i-- > 0;) {
            if (!used[i] && same_ignoring_case(fields[i].name, name)) {
                used[i] = true;
                data += dkim_relaxed_header(fields[i].name, fields[i].value);
                break;
            }
        }
    }
    return data;
}

bool is_selector_text(const std::string& text)
{
    // Serves for the domain as well as the selector. With ';', spaces and line ends ruled out, the
    // text can stand in a tag without ending it early.
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.')
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return text.find("..") == std::string::npos;
}

} // namespace

// --- Body hash

struct DkimBodyHash::Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(ctx); }
};

DkimBodyHash::DkimBodyHash() : m_digest(new Digest)
{
    // The context may be null when memory is short. Flush then skips the hashing and Final returns
    // "", which dkim_signature_field reports as an error.
    if (m_digest->ctx)
        EVP_DigestInit_ex(m_digest->ctx, EVP_sha256(), nullptr);
    m_out.reserve(8192);
}

// Defined here because unique_ptr needs the complete Digest type to delete it, and the header only
// declares it.
DkimBodyHash::~DkimBodyHash() = default;

void DkimBodyHash::Emit(const char* data, std::size_t size)
{
    // Content arrives a byte at a time, so bytes are gathered into blocks of about 8 KB to spare
    // an OpenSSL call for each.
    m_out.append(data, size);
    if (m_out.size() >= 8192)
        Flush();
}

void DkimBodyHash::Flush()
{
    if (m_digest->ctx && !m_out.empty())
        EVP_DigestUpdate(m_digest->ctx, m_out.data(), m_out.size());
    m_out.clear();
}

void DkimBodyHash::Content(char c)
{
    // Whatever was held back goes out before the byte, empty lines first and then the one space.
    // Line ends and trailing whitespace that no content follows therefore never reach the hash.
    for (; m_emptyLines; --m_emptyLines)
        Emit("\r\n", 2);
    if (m_space)
        Emit(" ", 1);
    m_space = false;
    Emit(&c, 1);
    m_content = true;
}

void DkimBodyHash::EndLine()
{
    if (m_content)
        Emit("\r\n", 2);
    else
        ++m_emptyLines;
    m_content = false;
    m_space = false;
}

void DkimBodyHash::Update(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        const bool lfOfCrLf = m_cr && c == '\n';
        m_cr = c == '\r';
        if (lfOfCrLf)
            continue; // its line ended at the CR
        if (c == '\r' || c == '\n')
            EndLine(); // a bare CR or LF too: the wire form makes it CR LF
        else if (is_wsp(c))
            m_space = true;
        else
            Content(c);
    }
}

std::string DkimBodyHash::Final()
{
    m_cr = false;
    if (m_content)
        Emit("\r\n", 2); // a body that does not end with CR LF gets one
    m_content = false;
    m_emptyLines = 0;
    Flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_digest->ctx || EVP_DigestFinal_ex(m_digest->ctx, digest, &length) != 1)
        return "";
    return base64_of(digest, length);
}

// --- Key

struct DkimKey::Pkey {
    EVP_PKEY* pkey = nullptr;
};

DkimKey::DkimKey() = default;

DkimKey::~DkimKey()
{
    // The key object owns the OpenSSL key; copying is disabled in the class so that it is freed
    // once.
    if (m_key) {
        EVP_PKEY_free(m_key->pkey);
        delete m_key;
    }
}

std::string DkimKey::Load(const std::string& pem)
{
    // The BIO reads straight from the string's memory without a copy, so `pem` has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return "cannot be read (out of memory)";
    // No pass phrase is ever asked for: an encrypted key is refused, never prompted for.
    auto no_passphrase = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    // Clears what a failed parse left in the thread's OpenSSL error queue, where a later,
    // unrelated call could mistake it for its own error.
    ERR_clear_error();
    if (!pkey)
        return "is not an unencrypted PEM private key";
    const int type = EVP_PKEY_get_base_id(pkey);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_ED25519) {
        EVP_PKEY_free(pkey);
        return "is neither an RSA nor an Ed25519 key";
    }
    if (type == EVP_PKEY_RSA && EVP_PKEY_get_bits(pkey) < 1024) {
        EVP_PKEY_free(pkey);
        return "is an RSA key of fewer than 1024 bits (RFC 8301)";
    }
    // The old key is replaced only after the new one has passed the checks above, so a refused PEM
    // leaves an earlier key in use.
    if (m_key)
        EVP_PKEY_free(m_key->pkey);
    else
        m_key = new Pkey;
    m_key->pkey = pkey;
    m_ed25519 = type == EVP_PKEY_ED25519;
    return "";
}

const char* DkimKey::Algorithm() const { return m_ed25519 ? "ed25519-sha256" : "rsa-sha256"; }

std::string DkimKey::Sign(const std::string& data) const
{
    if (!m_key)
        return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return "";
    std::string result;
    unsigned char digest[32];
    // rsa-sha256 signs the data with SHA-256; ed25519-sha256 signs the SHA-256 of the data with
    // PureEdDSA (RFC 8463 section 3).
    const bool ready = m_ed25519 ? sha256(data, digest) &&
                                       EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1
                                 : EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key->pkey) == 1;
    const unsigned char* in = m_ed25519 ? digest : reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t inSize = m_ed25519 ? sizeof digest : data.size();
    std::size_t length = 0;
    // The first call, without a buffer, only asks for the largest signature size; the second signs
    // and sets the real length, which is what gets encoded. The one-shot call is needed because
    // Ed25519 cannot be fed in pieces.
    if (ready && EVP_DigestSign(ctx, nullptr, &length, in, inSize) == 1) {
        std::string signature(length, '\0');
        unsigned char* out = reinterpret_cast<unsigned char*>(&signature[0]);
        if (EVP_DigestSign(ctx, out, &length, in, inSize) == 1)
            result = base64_of(out, length);
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return result;
}

// --- Header fields

std::vector<RawHeaderField> split_header_fields(const std::string& header)
{
    std::vector<RawHeaderField> fields;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        std::size_t next = end == std::string::npos ? header.size() : end + 1;
        if (end == std::string::npos)
            end = header.size();
        if (end > at && header[end - 1] == '\r')
            --end;
        const std::string line = header.substr(at, end - at);
        // A continuation keeps its CR LF and leading whitespace in the value, so "Subject: a\r\n
        // b" gives " a\r\n b". With no field before it, such a line becomes a field of its own,
        // and a line without a colon becomes a name with an empty value.
        if (!line.empty() && is_wsp(line[0]) && !fields.empty()) {
            fields.back().value += "\r\n" + line;
        } else if (!line.empty()) {
            const std::size_t colon = line.find(':');
            RawHeaderField field;
            field.name = line.substr(0, colon);
            while (!field.name.empty() && is_wsp(field.name.back()))
                field.name.pop_back();
            if (colon != std::string::npos)
                field.value = line.substr(colon + 1);
            fields.push_back(std::move(field));
        }
        at = next;
    }
    return fields;
}

std::vector<std::string> dkim_signed_names(const std::vector<RawHeaderField>& fields)
{
    static const char* const kNames[] = {"From", "To", "Cc", "Subject", "Date", "Message-ID", "MIME-Version",
                                         "Content-Type", "Reply-To", "In-Reply-To", "References"};
    std::vector<std::string> names;
    for (const char* name : kNames) {
        // The count decides how often the name is listed: one From, two To and one Subject give
        // from, from, to, to, subject. A missing From is still listed once.
        std::size_t count = 0;
        for (const RawHeaderField& field : fields)
            count += same_ignoring_case(field.name, name);
        if (std::string(name) == "From")
            ++count; // oversigned
        for (std::size_t i = 0; i < count; ++i)
            names.push_back(lower(name));
    }
    return names;
}

std::string dkim_relaxed_header(const std::string& name, const std::string& value)
{
    std::string out = lower(name) + ":";
    bool space = false;
    bool started = false;
    for (const char c : value) {
        if (c == '\r' || c == '\n')
            continue; // unfolding
        if (is_wsp(c)) {
            space = true;
            continue;
        }
        // A space is written only between two content characters, which drops whitespace at both
        // ends: " Hello \r\n\tworld " under Subject becomes "subject:Hello world" and CR LF.
        if (space && started)
            out += ' ';
        space = false;
        started = true;
        out += c;
    }
    return out + "\r\n";
}

std::string dkim_settings_error(const DkimSettings& settings)
{
    if (!is_selector_text(settings.domain))
        return "DKIM domain \"" + settings.domain + "\" is not a domain name";
    if (!is_selector_text(settings.selector))
        return "DKIM selector \"" + settings.selector + "\" is not a selector (letters, digits, '-', '.', '_')";
    return "";
}

std::string dkim_signature_field(const DkimSettings& settings, const DkimKey& key,
                                 const std::vector<RawHeaderField>& fields, const std::string& bodyHash,
                                 std::string& error)
{
    error = dkim_settings_error(settings);
    if (!error.empty())
        return "";
    if (!key.Loaded() || bodyHash.empty()) {
        error = "DKIM signing failed: no key or no body hash";
        return "";
    }
    // A signature vouches for the one author a reader is shown: a message with two From fields
    // (RFC 5322 section 3.6 allows exactly one) would let a reader show the one that was not meant.
    const auto from = std::count_if(fields.begin(), fields.end(),
                                    [](const RawHeaderField& field) { return same_ignoring_case(field.name, "From"); });
    if (from != 1) {
        error = "the message has " + std::to_string(from) + " From fields, so it is not signed: a message has exactly one";
        return "";
    }
    const std::vector<std::string> names = dkim_signed_names(fields);
    TagWriter tags("DKIM-Signature: v=1;");
    tags.Tag("a", {key.Algorithm()}, "");
    tags.Tag("c", {"relaxed/relaxed"}, "");
    tags.Tag("d", {settings.domain}, "");
    tags.Tag("s", {settings.selector}, "");
    if (settings.timestamp >= 0)
        tags.Tag("t", {std::to_string(settings.timestamp)}, "");
    tags.Tag("h", names, ":");
    tags.Tag("bh", chunks(bodyHash, 64), "\r\n ");
    tags.OpenLastTag("b");
    std::string field = tags.Text();

    // The signature covers the signed fields and then this field with an empty b=, without its
    // final CR LF (RFC 6376 section 3.7).
    const std::size_t colon = field.find(':');
    std::string data = signed_header_data(fields, names);
    std::string own = dkim_relaxed_header("DKIM-Signature", field.substr(colon + 1));
    own.resize(own.size() - 2);
    data += own;
    const std::string signature = key.Sign(data);
    if (signature.empty()) {
        error = "DKIM signing failed in OpenSSL";
        return "";
    }
    std::size_t line = tags.Line();
    for (std::size_t at = 0; at < signature.size();) {
        if (line >= 78) {
            field += "\r\n ";
            line = 1;
        }
        const std::size_t take = std::min(signature.size() - at, 78 - line);
        field.append(signature, at, take);
        at += take;
        line += take;
    }
    return field + "\r\n";
}

std::string dkim_sign_message(const DkimSettings& settings, const DkimKey& key, const std::string& message,
                              std::string& error)
{
    std::size_t headerEnd = 0;
    std::size_t bodyStart = 0;
    if (message.compare(0, 2, "\r\n") == 0) {
        bodyStart = 2;
    } else {
        const std::size_t blank = message.find("\r\n\r\n");
        // The header keeps the CR LF of its last field, and the body starts after the empty line:
        // in "A: b\r\n\r\nhi" the match is at 4, the header ends at 6 and the body starts at 8.
        // Without an empty line everything is header and the body is empty.
        headerEnd = blank == std::string::npos ? message.size() : blank + 2;
        bodyStart = blank == std::string::npos ? message.size() : blank + 4;
    }
    DkimBodyHash hash;
    hash.Update(message.data() + bodyStart, message.size() - bodyStart);
    return dkim_signature_field(settings, key, split_header_fields(message.substr(0, headerEnd)), hash.Final(),
                                error);
}

} // namespace qelmail
