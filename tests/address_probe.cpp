// Test helper: parses its argument as an address list and prints the result as one JSON object,
// for the Python oracle test (tests/test_address.py). Bytes above 0x7F are written as \u00XX so
// that any byte survives; the reader turns the string back into bytes through Latin-1.
//   address_probe [--charset CHARSET] TEXT
#include "message/address.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace qelmail;

namespace {

std::string json(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string mailbox_json(const Mailbox& m, const std::string& charset)
{
    return "{\"name\": " + json(m.displayName) + ", \"local\": " + json(m.localPart) + ", \"domain\": " +
           json(m.domain) + ", \"ascii_domain\": " + json(m.asciiDomain) + ", \"addr_spec\": " + json(addr_spec(m)) +
           ", \"envelope\": " + json(envelope_address(m)) + ", \"header\": " + json(header_mailbox(m, charset)) +
           ", \"smtputf8\": " + (needs_smtputf8(m) ? "true" : "false") + "}";
}

std::string address_json(const Address& a, const std::string& charset)
{
    std::string out = "{\"group\": " + (a.isGroup ? json(a.groupName) : std::string("null")) + ", \"mailboxes\": [";
    for (std::size_t i = 0; i < a.mailboxes.size(); ++i)
        out += (i ? ", " : "") + mailbox_json(a.mailboxes[i], charset);
    return out + "]}";
}

} // namespace

int main(int argc, char** argv)
{
    std::string charset = "utf-8";
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--charset") == 0) {
        charset = argv[2];
        at = 3;
    }
    if (argc != at + 1) {
        std::fputs("usage: address_probe [--charset CHARSET] TEXT\n", stderr);
        return 2;
    }
    AddressList list;
    std::string error;
    if (!parse_address_list(argv[at], list, error)) {
        std::printf("{\"ok\": false, \"error\": %s}\n", json(error).c_str());
        return 1;
    }
    std::string out = "{\"ok\": true, \"single\": " + std::string(is_single_mailbox(list) ? "true" : "false") +
                      ", \"entries\": [";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + address_json(list[i], charset);
    // The list as a header field writes it, without the field name.
    const std::string field = header_field("To", address_list_pieces(list, charset));
    std::printf("%s], \"header\": %s}\n", out.c_str(), json(field.substr(4)).c_str());
    return 0;
}
