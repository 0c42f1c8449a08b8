// The program loads libcurl (Debian's libcurl.so.4, and the two dozen libraries it brings) only
// when it first calls it: a run that never connects (--dry-run, --help, a refused option, a queue
// listing) does not pay for mapping and relocating them, about half of such a run's time. Each
// libcurl function the program calls is defined here and forwards to the library's own, looked up
// once; the library and the class are linked with libcurl as usual and are not affected.
// When the library cannot be loaded, libcurl's failure values come back (no handle, "failed
// init"), so every caller reports it as it reports libcurl failing.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Libcurl {
    bool loaded = false;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_send) easy_send = nullptr;
    decltype(&curl_easy_recv) easy_recv = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_escape) easy_escape = nullptr;
    decltype(&curl_easy_unescape) easy_unescape = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_version) version = nullptr;
    decltype(&curl_version_info) version_info = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& into)
{
    into = reinterpret_cast<F>(dlsym(library, name));
    return into != nullptr;
}

const Libcurl& libcurl()
{
    static Libcurl lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // Bound lazily, as the dynamic linker binds a program's libraries at start-up: binding all
        // of libcurl's libraries now cost a small mail some 5 % of its time.
        void* h = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
        if (!h)
            return;
        Libcurl l;
        l.loaded = find(h, "curl_global_init", l.global_init) && find(h, "curl_easy_init", l.easy_init) &&
                   find(h, "curl_easy_cleanup", l.easy_cleanup) && find(h, "curl_easy_setopt", l.easy_setopt) &&
                   find(h, "curl_easy_getinfo", l.easy_getinfo) && find(h, "curl_easy_perform", l.easy_perform) &&
                   find(h, "curl_easy_send", l.easy_send) && find(h, "curl_easy_recv", l.easy_recv) &&
                   find(h, "curl_easy_strerror", l.easy_strerror) && find(h, "curl_easy_escape", l.easy_escape) &&
                   find(h, "curl_easy_unescape", l.easy_unescape) && find(h, "curl_free", l.free) &&
                   find(h, "curl_slist_append", l.slist_append) &&
                   find(h, "curl_slist_free_all", l.slist_free_all) && find(h, "curl_url", l.url) &&
                   find(h, "curl_url_cleanup", l.url_cleanup) && find(h, "curl_url_get", l.url_get) &&
                   find(h, "curl_url_set", l.url_set) && find(h, "curl_version", l.version) &&
                   find(h, "curl_version_info", l.version_info);
        if (l.loaded)
            lib = l;
    });
    return lib;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    return libcurl().loaded ? libcurl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return libcurl().loaded ? libcurl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl)
{
    if (curl && libcurl().loaded)
        libcurl().easy_cleanup(curl);
}

// One argument of the type the option's number says (curl/curl.h: CURLOPTTYPE_*).
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    if (!libcurl().loaded)
        return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = libcurl().easy_setopt(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = libcurl().easy_setopt(curl, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = libcurl().easy_setopt(curl, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = libcurl().easy_setopt(curl, option, va_arg(ap, curl_off_t));
    else
        result = libcurl().easy_setopt(curl, option, va_arg(ap, void*));
    va_end(ap);
    return result;
}

// Every CURLINFO takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    if (!libcurl().loaded)
        return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    const CURLcode result = libcurl().easy_getinfo(curl, info, va_arg(ap, void*));
    va_end(ap);
    return result;
}

CURLcode curl_easy_perform(CURL* curl) { return libcurl().loaded ? libcurl().easy_perform(curl) : CURLE_FAILED_INIT; }

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t length, size_t* sent)
{
    return libcurl().loaded ? libcurl().easy_send(curl, buffer, length, sent) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t length, size_t* received)
{
    return libcurl().loaded ? libcurl().easy_recv(curl, buffer, length, received) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code)
{
    return libcurl().loaded ? libcurl().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

char* curl_easy_escape(CURL* curl, const char* text, int length)
{
    return libcurl().loaded ? libcurl().easy_escape(curl, text, length) : nullptr;
}

char* curl_easy_unescape(CURL* curl, const char* text, int length, int* outLength)
{
    return libcurl().loaded ? libcurl().easy_unescape(curl, text, length, outLength) : nullptr;
}

void curl_free(void* p)
{
    if (p && libcurl().loaded)
        libcurl().free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    return libcurl().loaded ? libcurl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (list && libcurl().loaded)
        libcurl().slist_free_all(list);
}

CURLU* curl_url(void) { return libcurl().loaded ? libcurl().url() : nullptr; }

void curl_url_cleanup(CURLU* url)
{
    if (url && libcurl().loaded)
        libcurl().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags)
{
    return libcurl().loaded ? libcurl().url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags)
{
    return libcurl().loaded ? libcurl().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

char* curl_version(void)
{
    static char missing[] = "libcurl.so.4 not loaded";
    return libcurl().loaded ? libcurl().version() : missing;
}

curl_version_info_data* curl_version_info(CURLversion which)
{
    return libcurl().loaded ? libcurl().version_info(which) : nullptr;
}

} // extern "C"
