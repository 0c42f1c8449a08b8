// A mail object's DKIM signing (RFC 6376): the domain, selector and key it signs with, checked
// once when they are set, and the signing of a finished message with the same rules. For the
// façade (QelSmtpMail.cpp).
#ifndef QELMAIL_MAIL_DKIM_H
#define QELMAIL_MAIL_DKIM_H

#include "mail_impl.h"

#include <memory>
#include <string>

namespace qelmail {

// The key read from `pem` and checked with the names, or the line saying why they cannot sign
// (CheckFields gives it): "" and `key` set when they can. May throw std::bad_alloc.
std::string load_dkim(const DkimSettings& settings, const std::string& pem, std::shared_ptr<DkimKey>& key);

// The object's signing: off for an empty domain; otherwise the key and names, or why they fail.
void set_dkim(MailImpl& m, const std::string& domain, const std::string& selector, const std::string& pem);

// Puts the DKIM-Signature field in front of a finished message (CR LF line ends). False with
// `error` and `message` as it was. May throw std::bad_alloc.
bool dkim_sign_finished(const DkimSettings& settings, const std::string& pem, std::string& message,
                        std::string& error);

} // namespace qelmail

#endif
