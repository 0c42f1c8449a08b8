// DKIM signing of a message plan: the body hash in a first pass over the pieces (attachments read
// and encoded as the upload will read them, never held whole), then the DKIM-Signature field put
// in front of the plan.
#ifndef QELMAIL_DKIM_PLAN_H
#define QELMAIL_DKIM_PLAN_H

#include "message/dkim.h"
#include "message/message_plan.h"

#include <string>

namespace qelmail {

enum class DkimPlanResult { Signed, Unreadable, TooLarge, Failed };

// Signs `plan` in place. Unreadable: an attachment failed during the pass (`failedPath`, `error`);
// TooLarge: the field does not fit the plan's size limit; Failed: signing failed (`error`).
DkimPlanResult dkim_sign_plan(const DkimSettings& settings, const DkimKey& key, MessagePlan& plan,
                              std::string& failedPath, std::string& error);

} // namespace qelmail

#endif
