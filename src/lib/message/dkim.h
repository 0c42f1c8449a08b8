// DKIM signing (RFC 6376) with relaxed/relaxed canonicalisation, rsa-sha256 and ed25519-sha256
// (RFC 8463) through OpenSSL. The body is hashed as a stream (DkimBodyHash), so a message whose
// attachments are encoded while they upload is hashed in a first pass over the same pieces; the
// header fields are then signed and the DKIM-Signature field is made to stand first in the message.
#ifndef QELMAIL_DKIM_H
#define QELMAIL_DKIM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelmail {

// The body hash of RFC 6376 section 3.7 over the relaxed body canonicalisation (section 3.4.4):
// whitespace at line ends dropped, runs of whitespace made one space, empty lines at the end
// dropped, a missing final CR LF added. Fed in pieces of any size. Lines end as the transport ends
// them on the wire: at CR LF, and at a bare CR or a bare LF, each of which goes out as CR LF.
class DkimBodyHash {
public:
    DkimBodyHash();
    ~DkimBodyHash();
    DkimBodyHash(const DkimBodyHash&) = delete;
    DkimBodyHash& operator=(const DkimBodyHash&) = delete;
    void Update(const char* data, std::size_t size);
    // The Base64 SHA-256 of the canonical body; the object is spent afterwards.
    std::string Final();

private:
    void Emit(const char* data, std::size_t size);
    void Content(char c);
    void EndLine();
    void Flush();
    struct Digest;
    std::unique_ptr<Digest> m_digest;
    std::string m_out;         // canonical bytes not yet hashed
    std::size_t m_emptyLines = 0; // empty lines held back: they count only when content follows
    bool m_space = false;       // whitespace seen since the last content byte of this line
    bool m_content = false;     // the current line has content
    bool m_cr = false;          // the last byte was a CR: an LF now is the rest of its line end
};

// A private key for signing, read from PEM text (PKCS#8 "PRIVATE KEY", or "RSA PRIVATE KEY").
class DkimKey {
public:
    DkimKey();
    ~DkimKey();
    DkimKey(const DkimKey&) = delete;
    DkimKey& operator=(const DkimKey&) = delete;
    // "" when the key was read and is RSA (at least 1024 bits) or Ed25519; else the reason.
    std::string Load(const std::string& pem);
    bool Loaded() const { return m_key != nullptr; }
    // "rsa-sha256" or "ed25519-sha256".
    const char* Algorithm() const;
    // The Base64 signature of `data` (already canonical); empty when OpenSSL failed.
    std::string Sign(const std::string& data) const;

private:
    struct Pkey;
    Pkey* m_key = nullptr;
    bool m_ed25519 = false;
};

struct DkimSettings {
    std::string domain;   // d=
    std::string selector; // s=
    std::int64_t timestamp = -1; // t=; negative: none
};

// One header field as it stands in the message: its name and everything after the colon up to
// (not including) the CR LF that ends it, folding included.
struct RawHeaderField {
    std::string name;
    std::string value;
};

// Splits a header section (up to, not including, the empty line) into its fields. A line that
// starts with whitespace continues the field before it.
std::vector<RawHeaderField> split_header_fields(const std::string& header);

// The header fields signed, in the order h= lists them: From (once more than it occurs, so that a
// From added later breaks the signature), then To, Cc, Subject, Date, Message-ID, MIME-Version,
// Content-Type, Reply-To, In-Reply-To and References, each as often as it occurs.
std::vector<std::string> dkim_signed_names(const std::vector<RawHeaderField>& fields);

// The relaxed canonical form of one header field (RFC 6376 section 3.4.2), with CR LF.
std::string dkim_relaxed_header(const std::string& name, const std::string& value);

// "" for settings that can go into a signature (a domain name and a selector of letters, digits,
// '-', '.' and '_'), else the reason.
std::string dkim_settings_error(const DkimSettings& settings);

// The whole "DKIM-Signature: ..." field with its CR LF, folded at 78 characters, for the given
// header fields and body hash. Empty when signing failed (`error` says why).
std::string dkim_signature_field(const DkimSettings& settings, const DkimKey& key,
                                 const std::vector<RawHeaderField>& fields, const std::string& bodyHash,
                                 std::string& error);

// Signs a whole message held in memory (CR LF line ends): returns the DKIM-Signature field to put
// in front of it, or "" with `error`.
std::string dkim_sign_message(const DkimSettings& settings, const DkimKey& key, const std::string& message,
                              std::string& error);

} // namespace qelmail

#endif
