#include "oauth2/https_post.h"

#include "smtp/tls_failure.h"
#include "text/secret_memory.h"

#include <curl/curl.h>

#include <memory>

namespace qelmail {

namespace {

// A token reply is a few kilobytes; anything much larger is not one.
constexpr std::size_t kMaxReply = 256 * 1024;

struct Sink {
    std::string* body;
    bool tooLarge = false;
};

extern "C" std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    Sink& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink.body->size() + n > kMaxReply) {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.body->capacity() < kMaxReply)
        sink.body->reserve(kMaxReply); // one buffer, never moved: nothing left behind in freed memory
    sink.body->append(data, n);
    return n;
}

} // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string form;
    for (const auto& [name, value] : fields) {
        for (const std::string* part : {&name, &value}) {
            std::unique_ptr<char, void (*)(void*)> escaped(
                curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size())), curl_free);
            if (!escaped)
                throw std::bad_alloc();
            form += part == &name ? (form.empty() ? "" : "&") : "=";
            form += escaped.get();
            wipe_bytes(escaped.get(), std::char_traits<char>::length(escaped.get()));
        }
    }
    return form;
}

HttpsReply https_post(const std::string& url, const std::string& form, const std::string& caFile, long timeout)
{
    HttpsReply reply;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "libcurl could not be set up";
        return reply;
    }
    Sink sink{&reply.body};
    char errorText[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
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
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str()); // not copied: the caller wipes the form
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "qelmail/" QELMAIL_VERSION);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.tooLarge)) {
        reply.reached = true;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
        return reply;
    }
    reply.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    reply.tlsFailed = is_certificate_failure(rc) || is_tls_failure(rc);
    reply.error = *errorText ? errorText : curl_easy_strerror(rc);
    return reply;
}

} // namespace qelmail
