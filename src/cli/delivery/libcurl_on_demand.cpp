// The program loads libcurl (Debian's libcurl.so.4, and the two dozen libraries it brings) only
// when it first calls it: a run that never connects (--dry-run, --help, a refused option, a queue
// listing) does not pay for mapping and relocating them, about half of such a run's time. Each
// libcurl function the program calls is defined here and forwards to the library's own, looked up
// once; the library and the class are linked with libcurl as usual and are not affected.
// The functions are listed once (kFunctions below); the program is linked without libcurl, so a
// call to one not defined here fails the link instead of quietly making libcurl a dependency again.
// When the library cannot be loaded, libcurl's failure values come back (no handle, "failed
// init"), so every caller reports it as it reports libcurl failing.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstddef>
#include <mutex>

namespace {

// Every libcurl function the program calls, each once: the lookup table and the slots it fills
// are made from this list, and each forwarder below names its slot.
#define QELMAIL_LIBCURL_FUNCTIONS(X)                                                                           \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)        \
    X(curl_easy_perform) X(curl_easy_send) X(curl_easy_recv) X(curl_easy_strerror) X(curl_easy_escape)        \
    X(curl_easy_unescape) X(curl_free) X(curl_slist_append) X(curl_slist_free_all) X(curl_url)                 \
    X(curl_url_cleanup) X(curl_url_get) X(curl_url_set) X(curl_version) X(curl_version_info)

struct Libcurl {
    bool loaded = false;
#define QELMAIL_SLOT(name) decltype(&::name) name = nullptr;
    QELMAIL_LIBCURL_FUNCTIONS(QELMAIL_SLOT)
#undef QELMAIL_SLOT
};

template <typename F>
void store(Libcurl& lib, F Libcurl::*slot, void* address)
{
    lib.*slot = reinterpret_cast<F>(address);
}

bool find_all(void* library, Libcurl& l)
{
#define QELMAIL_FIND(name)                                                                                    \
    if (void* address = dlsym(library, #name))                                                                 \
        store(l, &Libcurl::name, address);                                                                     \
    else                                                                                                       \
        return false;
    QELMAIL_LIBCURL_FUNCTIONS(QELMAIL_FIND)
#undef QELMAIL_FIND
    return true;
}

const Libcurl& libcurl()
{
    static Libcurl lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // Bound lazily, as the dynamic linker binds a program's libraries at start-up: binding all
        // of libcurl's libraries now cost a small mail some 5 % of its time.
        void* h = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
        Libcurl l;
        if (h && find_all(h, l)) {
            l.loaded = true;
            lib = l;
        }
    });
    return lib;
}

} // namespace

// curl_easy_setopt and curl_easy_getinfo read one argument after an enum, which va_start cannot
// be given (an enum undergoes argument promotion): they are defined under names of their own with
// the enum as the int it is passed as, and given libcurl's symbol names.
extern "C" CURLcode forward_easy_setopt(CURL* curl, int option, ...) __asm__("curl_easy_setopt");
extern "C" CURLcode forward_easy_getinfo(CURL* curl, int info, ...) __asm__("curl_easy_getinfo");

extern "C" {

CURLcode curl_global_init(long flags)
{
    return libcurl().loaded ? libcurl().curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return libcurl().loaded ? libcurl().curl_easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl)
{
    if (curl && libcurl().loaded)
        libcurl().curl_easy_cleanup(curl);
}

// One argument of the type the option's number says (curl/curl.h: CURLOPTTYPE_*).
CURLcode forward_easy_setopt(CURL* curl, int number, ...)
{
    if (!libcurl().loaded)
        return CURLE_FAILED_INIT;
    const auto setopt = libcurl().curl_easy_setopt;
    const CURLoption option = static_cast<CURLoption>(number);
    va_list ap;
    va_start(ap, number);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = setopt(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = setopt(curl, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = setopt(curl, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = setopt(curl, option, va_arg(ap, curl_off_t));
    else
        result = setopt(curl, option, va_arg(ap, void*));
    va_end(ap);
    return result;
}

// Every CURLINFO takes one pointer to where the answer goes.
CURLcode forward_easy_getinfo(CURL* curl, int info, ...)
{
    if (!libcurl().loaded)
        return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    const CURLcode result = libcurl().curl_easy_getinfo(curl, static_cast<CURLINFO>(info), va_arg(ap, void*));
    va_end(ap);
    return result;
}

CURLcode curl_easy_perform(CURL* curl)
{
    return libcurl().loaded ? libcurl().curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t length, size_t* sent)
{
    return libcurl().loaded ? libcurl().curl_easy_send(curl, buffer, length, sent) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t length, size_t* received)
{
    return libcurl().loaded ? libcurl().curl_easy_recv(curl, buffer, length, received) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code)
{
    return libcurl().loaded ? libcurl().curl_easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

char* curl_easy_escape(CURL* curl, const char* text, int length)
{
    return libcurl().loaded ? libcurl().curl_easy_escape(curl, text, length) : nullptr;
}

char* curl_easy_unescape(CURL* curl, const char* text, int length, int* outLength)
{
    return libcurl().loaded ? libcurl().curl_easy_unescape(curl, text, length, outLength) : nullptr;
}

void curl_free(void* p)
{
    if (p && libcurl().loaded)
        libcurl().curl_free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text)
{
    return libcurl().loaded ? libcurl().curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (list && libcurl().loaded)
        libcurl().curl_slist_free_all(list);
}

CURLU* curl_url(void) { return libcurl().loaded ? libcurl().curl_url() : nullptr; }

void curl_url_cleanup(CURLU* url)
{
    if (url && libcurl().loaded)
        libcurl().curl_url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** out, unsigned int flags)
{
    return libcurl().loaded ? libcurl().curl_url_get(url, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags)
{
    return libcurl().loaded ? libcurl().curl_url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

char* curl_version(void)
{
    static char missing[] = "libcurl.so.4 not loaded";
    return libcurl().loaded ? libcurl().curl_version() : missing;
}

curl_version_info_data* curl_version_info(CURLversion which)
{
    return libcurl().loaded ? libcurl().curl_version_info(which) : nullptr;
}

} // extern "C"
