#include "oauth2/https_post.h"

#include "smtp/tls_failure.h"
#include "text/secret_memory.h"

#include <curl/curl.h>

#include <memory>

namespace qelmail {

namespace {

// A token reply is a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxTokenReply = 256 * 1024;

struct Sink {
    std::string* body;
    std::size_t limit;
    bool tooLarge = false;
};

extern "C" std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    Sink& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink.body->size() + n > sink.limit) {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.body->capacity() < sink.limit)
        sink.body->reserve(sink.limit); // one buffer, never moved: nothing left behind in freed memory
    sink.body->append(data, n);
    return n;
}

using Curl = std::unique_ptr<CURL, void (*)(CURL*)>;
using Headers = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// What both requests set: https only, verified, bounded in time; `errorText` and `sink` outlive it.
void set_common(CURL* c, const std::string& url, const std::string& caFile, long timeout, Sink& sink,
                char* errorText)
{
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "qelmail/" QELMAIL_VERSION);
}

void perform(CURL* c, const Sink& sink, const char* errorText, HttpsReply& reply)
{
    const CURLcode rc = curl_easy_perform(c);
    // Too large either way: as the body came, or as its Content-Length said (CURLOPT_MAXFILESIZE).
    reply.tooLarge = (rc == CURLE_WRITE_ERROR && sink.tooLarge) || rc == CURLE_FILESIZE_EXCEEDED;
    if (rc == CURLE_OK || reply.tooLarge) {
        reply.reached = true;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        return;
    }
    reply.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    reply.tlsFailed = is_certificate_failure(rc) || is_tls_failure(rc);
    // Every URL asked is https://: only a redirect can lead to another scheme.
    reply.error = rc == CURLE_UNSUPPORTED_PROTOCOL ? "redirected to an address that is not https://, not followed"
                  : *errorText                     ? errorText
                                                   : curl_easy_strerror(rc);
}

} // namespace

// The fields a = "x y" and b = "1&2" give "a=x%20y&b=1%262".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string form;
    for (const auto& [name, value] : fields) {
        for (const std::string* part : {&name, &value}) {
            // For length 0 libcurl measures the text itself, which is still 0 here, so an empty
            // value gives "name=".
            std::unique_ptr<char, void (*)(void*)> escaped(
                curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size())), curl_free);
            if (!escaped)
                throw std::bad_alloc();
            form += part == &name ? (form.empty() ? "" : "&") : "=";
            form += escaped.get();
            // The escaped copy may hold a secret, so it is wiped before curl_free releases it.
            wipe_bytes(escaped.get(), std::char_traits<char>::length(escaped.get()));
        }
    }
    return form;
}

HttpsReply https_post(const std::string& url, const std::string& form, const std::string& caFile, long timeout)
{
    HttpsReply reply;
    Curl curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "libcurl could not be set up";
        return reply;
    }
    Sink sink{&reply.body, kMaxTokenReply};
    char errorText[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    set_common(c, url, caFile, timeout, sink, errorText);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str()); // not copied: the caller wipes the form
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    Headers headers(curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    perform(c, sink, errorText, reply);
    return reply;
}

HttpsReply https_get(const std::string& url, const std::string& caFile, long timeout, std::size_t maxBody)
{
    HttpsReply reply;
    Curl curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "libcurl could not be set up";
        return reply;
    }
    Sink sink{&reply.body, maxBody};
    char errorText[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    set_common(c, url, caFile, timeout, sink, errorText);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    perform(c, sink, errorText, reply);
    return reply;
}

} // namespace qelmail
