// The lines the mail object writes on the standard streams when its diagnostics are on (and the
// progress line when asked for): the classic failure report and the unreadable-attachment line.
#ifndef QELMAIL_MAIL_REPORT_H
#define QELMAIL_MAIL_REPORT_H

#include <string>

namespace qelmail {

struct SmtpOutcome;

// "打开文件失败: " and the path: in the charset of the user's locale (UTF-8 under C.UTF-8), in
// GB2312 where the locale's charset lacks these characters (C, ASCII).
void report_unreadable(const std::string& path);
// The result code on standard output and libcurl's text on standard error; the reason is the caller's.
void report_transfer_failure(const SmtpOutcome& outcome);
// "qelmail: <text>" on standard error.
void report_failure(const std::string& text);

// "qelmail: sent N of M bytes (P%)" rewritten in place on a terminal, then erased.
struct ProgressLine {
    int lastPercent = -1;
    void Show(long long sent, long long total);
    static void Clear();
};

} // namespace qelmail

#endif
