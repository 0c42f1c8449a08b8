// The mail object's own lines on the standard streams.
#include "mail_report.h"

#include "smtp/smtp_transport.h"
#include "text/charset.h"

#include <curl/curl.h>

#include <cstdio>

namespace qelmail {

namespace {

const char kOpenFailed[] = "\xB4\xF2\xBF\xAA\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC: ";

} // namespace

void report_unreadable(const std::string& path)
{
    // In the terminal's charset where it has these characters; under C (ASCII) the classic bytes.
    std::string words;
    if (!convert_charset("GB2312", locale_charset(), kOpenFailed, words))
        words = kOpenFailed;
    std::fwrite(words.data(), 1, words.size(), stderr);
    std::fwrite(path.data(), 1, path.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The classic lines of a failed transfer; the line that says why is the caller's (GetErrorText),
// who may add advice of its own.
void report_transfer_failure(const SmtpOutcome& outcome)
{
    if (outcome.failure.curlCode == CURLE_OK) // qelmail itself stopped the dialogue
        return;
    std::printf("res=%d\n", outcome.failure.curlCode);
    std::fflush(stdout);
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n\n",
                 curl_easy_strerror(static_cast<CURLcode>(outcome.failure.curlCode)));
}

void report_failure(const std::string& text) { std::fprintf(stderr, "qelmail: %s\n", text.c_str()); }

void ProgressLine::Show(long long sent, long long total)
{
    const int percent = static_cast<int>(sent * 100 / total);
    if (percent == lastPercent)
        return;
    std::fprintf(stderr, "\rqelmail: sent %lld of %lld bytes (%d%%)", sent, total, percent);
    std::fflush(stderr);
    lastPercent = percent;
}

void ProgressLine::Clear()
{
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

} // namespace qelmail
