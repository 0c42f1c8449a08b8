// The trust store of a TLS connection: the caller's CA file, or the system's hashed directory, or
// the system's bundle (see trust_store.h).
#include "smtp/trust_store.h"

#include <dirent.h>

#include <cctype>
#include <cstring>

namespace qelmail {

namespace {

// How many directory entries are looked at before deciding the directory is not hashed: the hash
// links come with the certificates they name, so a hashed store shows one early.
constexpr int kEntriesToLook = 4096;

bool is_hash_name(const char* name)
{
    // Eight hex digits, a dot and a decimal suffix (".0", ".1", ... for colliding subjects).
    for (int i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    if (name[8] != '.' || name[9] == '\0')
        return false;
    for (const char* c = name + 9; *c != '\0'; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// The system's certificate directory as libcurl was built to use it, "" when it has none.
std::string system_certificate_directory(CURL* curl)
{
    char* path = nullptr;
#if LIBCURL_VERSION_NUM >= 0x075400 // CURLINFO_CAPATH: 7.84.0
    if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &path) != CURLE_OK)
        path = nullptr;
#else
    (void)curl;
#endif
    return path != nullptr ? std::string(path) : std::string();
}

} // namespace

bool is_hashed_certificate_directory(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    bool hashed = false;
    for (int seen = 0; !hashed && seen < kEntriesToLook; ++seen) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        hashed = std::strlen(entry->d_name) >= 10 && is_hash_name(entry->d_name);
    }
    closedir(dir);
    return hashed;
}

void set_trust_store(CURL* curl, const std::string& caFile)
{
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        return;
    }
    const std::string directory = system_certificate_directory(curl);
    if (directory.empty() || !is_hashed_certificate_directory(directory))
        return; // libcurl's built-in bundle
    // Without a bundle file OpenSSL looks each issuer up by its subject hash in the directory.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, directory.c_str());
}

} // namespace qelmail
