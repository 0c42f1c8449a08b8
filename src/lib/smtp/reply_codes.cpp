// RFC 3463 enhanced status codes in SMTP replies, and a recipient's result from its RCPT reply.
#include "smtp/reply_codes.h"

#include "text/mail_text.h"

namespace qelmail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to three digits at `i`; false when there are none or more.
bool take_number(const std::string& text, std::size_t& i)
{
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i]) && i - start < 4)
        ++i;
    return i > start && i - start <= 3;
}

} // namespace

std::string enhanced_code_at(const std::string& text, std::size_t at, std::size_t& end)
{
    end = at;
    std::size_t i = at;
    if (i + 1 >= text.size() || (text[i] != '2' && text[i] != '4' && text[i] != '5') || text[i + 1] != '.')
        return std::string();
    i += 2;
    if (!take_number(text, i) || i >= text.size() || text[i] != '.')
        return std::string();
    ++i;
    if (!take_number(text, i) || (i < text.size() && text[i] != ' '))
        return std::string();
    end = i;
    return text.substr(at, i - at);
}

std::string enhanced_code_of_line(const std::string& line)
{
    std::size_t end = 0;
    return line.size() > 4 ? enhanced_code_at(line, 4, end) : std::string();
}

void take_rcpt_reply(RecipientResult& r, long code, const std::string& joined)
{
    r.code = code;
    r.accepted = code / 100 == 2;
    r.temporary = code / 100 == 4;
    std::size_t at = joined.size() > 3 ? 4 : joined.size(); // past the code and its separator
    std::size_t end = at;
    r.enhanced = enhanced_code_at(joined, at, end);
    if (!r.enhanced.empty())
        at = end < joined.size() ? end + 1 : end;
    r.text = escape_server_text(joined.substr(at));
}

void take_delivery_reply(RecipientResult& r, long code, const std::string& taken, const std::string& joined)
{
    r.code = code;
    r.accepted = code / 100 == 2;
    r.temporary = code / 100 == 4;
    if (r.accepted) {
        r.enhanced = enhanced_code_of_line(taken); // a few octets: within the string itself
        r.text.clear();
        return;
    }
    try {
        take_rcpt_reply(r, code, joined);
    } catch (...) { // memory ran out: the verdict stands without its words
        r.enhanced.clear();
        r.text.clear();
    }
}

void take_no_delivery_reply(RecipientResult& r, const char* why) noexcept
{
    r.code = 0;
    r.accepted = false;
    r.temporary = true;
    r.enhanced.clear();
    try {
        r.text = why;
    } catch (...) {
        r.text.clear();
    }
}

std::string reply_line_of(const RecipientResult& r)
{
    std::string line = r.code != 0 ? std::to_string(r.code) : std::string();
    if (!r.enhanced.empty())
        line += (line.empty() ? "" : " ") + r.enhanced;
    if (!r.text.empty())
        line += (line.empty() ? "" : " ") + r.text;
    return line;
}

} // namespace qelmail
