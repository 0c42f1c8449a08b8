#include "message/message_ids.h"

#include "text/mail_text.h"

namespace qelmail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::string normalized_message_id(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    std::string id = text.substr(begin, end - begin);
    if (!id.empty() && id.front() != '<' && id.back() != '>')
        id = "<" + id + ">";
    return is_message_id(id) ? id : "";
}

bool parse_message_id_list(const std::string& text, std::vector<std::string>& ids, std::string& error)
{
    ids.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !is_space(text[end]))
            ++end;
        if (end == at)
            break;
        const std::string word = text.substr(at, end - at);
        const std::string id = normalized_message_id(word);
        if (id.empty()) {
            error = quote_for_error(word) + " is not a Message-ID of the form <id@host>";
            return false;
        }
        ids.push_back(id);
        at = end;
    }
    if (ids.empty()) {
        error = "no Message-ID given";
        return false;
    }
    return true;
}

} // namespace qelmail
