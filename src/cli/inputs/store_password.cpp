// Storing an account's password in the keyring (see store_password.h).
#include "inputs/store_password.h"

#include "inputs/inputs.h"
#include "inputs/keyring.h"

#include "text/mail_text.h"
#include "text/secret_memory.h"

#include <cstdio>

namespace qelmail {

namespace {

Trouble refuse(Trouble trouble, const std::string& error)
{
    std::fprintf(stderr, "qelmail: %s\n", error.c_str());
    return trouble;
}

} // namespace

Trouble run_store_password(const Settings& s)
{
    forbid_core_dumps();
    std::string first, second, error;
    SecretWiper wipeFirst(first), wipeSecond(second);
    const std::string prompt = "Password for " + s.user + " at " + s.host + " (stored in the keyring): ";
    if (!ask_secret(prompt, first))
        return refuse(Trouble::Usage, "--store-password asks for the password on a terminal, and there is none");
    if (const std::string problem = secret_problem(first); !problem.empty())
        return refuse(Trouble::BadData, "the password typed " + problem);
    if (!ask_secret("The same again: ", second) || second != first)
        return refuse(Trouble::Usage, "the two passwords typed differ; nothing is stored");
    if (!store_keyring_password(s.host, s.user, first, error))
        return refuse(Trouble::Unavailable, error);
    std::printf("qelmail: the password of %s at %s is in the keyring\n", s.user.c_str(), s.host.c_str());
    return Trouble::None;
}

} // namespace qelmail
