// The Secret Service through libsecret, opened with dlopen on first use (see keyring.h): its
// headers give the types, and the four functions called are looked up once.
#include "inputs/keyring.h"

#include "delivery/library_on_demand.h"
#include "text/mail_text.h"

#include <libsecret/secret.h>

#include <cstring>

namespace qelmail {

namespace {

struct Libsecret {
    bool loaded = false;
    decltype(&::secret_password_lookup_sync) lookup = nullptr;
    decltype(&::secret_password_store_sync) store = nullptr;
    decltype(&::secret_password_free) free = nullptr;
    decltype(&::g_error_free) errorFree = nullptr;
};

bool find_all(void* library, Libsecret& lib)
{
    return find_symbol(library, "secret_password_lookup_sync", lib.lookup) &&
           find_symbol(library, "secret_password_store_sync", lib.store) &&
           find_symbol(library, "secret_password_free", lib.free) && find_symbol(library, "g_error_free", lib.errorFree);
}

// Loaded once and kept: GLib's threads and the D-Bus connection do not survive dlclose.
const Libsecret& libsecret() { return library_on_demand("libsecret-1.so.0", find_all); }

// Matched by attributes alone, so items stored by secret-tool (or any other schema) are found.
const SecretSchema kSchema = {"org.qelmail.Password",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const char kNoLibrary[] = "the keyring needs libsecret (Debian's libsecret-1-0), which cannot be loaded";

// The Secret Service's own message, escaped: it may quote what a D-Bus peer said.
std::string said(const Libsecret& lib, GError* failure)
{
    const std::string text = failure && failure->message ? escape_server_text(failure->message) : "unknown error";
    if (failure)
        lib.errorFree(failure);
    return text;
}

} // namespace

KeyringLookup keyring_password(const std::string& host, const std::string& user, std::string& secret,
                               std::string& error)
{
    const Libsecret& lib = libsecret();
    if (!lib.loaded) {
        error = kNoLibrary;
        return KeyringLookup::Failed;
    }
    // The protocol's own item first, then one stored with host and user alone.
    for (const bool withProtocol : {true, false}) {
        GError* failure = nullptr;
        gchar* found = withProtocol ? lib.lookup(&kSchema, nullptr, &failure, "host", host.c_str(), "user",
                                                 user.c_str(), "protocol", "smtp", nullptr)
                                    : lib.lookup(&kSchema, nullptr, &failure, "host", host.c_str(), "user",
                                                 user.c_str(), nullptr);
        if (failure) {
            error = "cannot read the keyring: " + said(lib, failure);
            return KeyringLookup::Failed;
        }
        if (found) {
            secret.assign(found, std::strlen(found));
            lib.free(found); // libsecret overwrites it before freeing
            return KeyringLookup::Found;
        }
    }
    return KeyringLookup::Missing;
}

bool store_keyring_password(const std::string& host, const std::string& user, const std::string& secret,
                            std::string& error)
{
    const Libsecret& lib = libsecret();
    if (!lib.loaded) {
        error = kNoLibrary;
        return false;
    }
    GError* failure = nullptr;
    const std::string label = "qelmail: " + user + " at " + host;
    if (lib.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &failure, "host",
                  host.c_str(), "user", user.c_str(), "protocol", "smtp", nullptr) &&
        !failure)
        return true;
    error = "cannot store the password in the keyring: " + said(lib, failure);
    return false;
}

} // namespace qelmail
