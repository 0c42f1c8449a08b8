/*
 * Signs a message plan by reading it through once: text is gathered until the header section is
 * complete, and the rest goes straight into the body hash. The signature field is then built and
 * prepended, so the plan changes only on success.
 */
#include "message/dkim_plan.h"

namespace qelmail {

DkimPlanResult dkim_sign_plan(const DkimSettings& settings, const DkimKey& key, MessagePlan& plan,
                              std::string& failedPath, std::string& error)
{
    std::string header; // up to the empty line that ends the header section, which is composed text
    bool inBody = false;
    DkimBodyHash body;
    {
        PlanSource source(plan);
        const char* data = nullptr;
        std::size_t size = 0;
        for (;;) {
            if (!source.NextChunk(data, size, error)) {
                failedPath = source.FailedPart();
                return DkimPlanResult::Unreadable;
            }
            if (size == 0)
                break;
            if (inBody) {
                body.Update(data, size);
                continue;
            }
            const std::size_t before = header.size();
            header.append(data, size);
            // Steps back three bytes because the four-byte mark may straddle two chunks.
            const std::size_t from = before >= 3 ? before - 3 : 0;
            const std::size_t blank = header.compare(0, 2, "\r\n") == 0 ? 0 : header.find("\r\n\r\n", from);
            if (blank == std::string::npos)
                continue;
            const std::size_t bodyStart = blank == 0 ? 2 : blank + 4;
            // This chunk may already hold body bytes; they are hashed before the resize cuts them
            // off.
            body.Update(header.data() + bodyStart, header.size() - bodyStart);
            header.resize(blank == 0 ? 0 : blank + 2);
            inBody = true;
        }
    }
    // The source's scope has ended before the plan is changed.
    const std::string field =
        dkim_signature_field(settings, key, split_header_fields(header), body.Final(), error);
    if (field.empty())
        return DkimPlanResult::Failed;
    if (!plan.PrependText(field))
        return DkimPlanResult::TooLarge;
    return DkimPlanResult::Signed;
}

} // namespace qelmail
