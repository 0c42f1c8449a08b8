// A mail object's DKIM signing: the key and names checked once when set, and a finished message
// signed under the same rules (the one wording of a key or name that cannot sign).
#include "mail_dkim.h"

namespace qelmail {

std::string load_dkim(const DkimSettings& settings, const std::string& pem, std::shared_ptr<DkimKey>& key)
{
    key.reset();
    std::string error = dkim_settings_error(settings);
    if (!error.empty())
        return error;
    auto loaded = std::make_shared<DkimKey>();
    const std::string problem = loaded->Load(pem);
    if (!problem.empty())
        return "the DKIM key " + problem;
    key = std::move(loaded);
    return std::string();
}

void set_dkim(MailImpl& m, const std::string& domain, const std::string& selector, const std::string& pem)
{
    m.dkimKey.reset();
    m.dkimError.clear();
    m.dkim = DkimSettings{domain, selector, -1};
    if (domain.empty())
        return;
    std::shared_ptr<DkimKey> key;
    m.dkimError = load_dkim(m.dkim, pem, key);
    m.dkimKey = std::move(key);
}

bool dkim_sign_finished(const DkimSettings& settings, const std::string& pem, std::string& message,
                        std::string& error)
{
    std::shared_ptr<DkimKey> key;
    error = load_dkim(settings, pem, key);
    if (!error.empty())
        return false;
    const std::string field = dkim_sign_message(settings, *key, message, error);
    if (field.empty())
        return false;
    message.insert(0, field);
    return true;
}

} // namespace qelmail
