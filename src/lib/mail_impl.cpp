// The mail object's state: its connection slot and the wiping of its secrets.
#include "mail_impl.h"

#include "text/secret_memory.h"

namespace qelmail {

DeliverySlot& DeliverySlot::operator=(const DeliverySlot& other) noexcept
{
    if (this != &other)
        Reset();
    return *this;
}

DeliverySlot::DeliverySlot(DeliverySlot&& other) noexcept : m_delivery(other.m_delivery) { other.m_delivery = nullptr; }

DeliverySlot& DeliverySlot::operator=(DeliverySlot&& other) noexcept
{
    if (this != &other) {
        Reset();
        m_delivery = other.m_delivery;
        other.m_delivery = nullptr;
    }
    return *this;
}

Delivery& DeliverySlot::Get()
{
    if (!m_delivery)
        m_delivery = new Delivery;
    return *m_delivery;
}

// The session's destructor says QUIT; nothing of it throws (a failed QUIT is only not answered).
void DeliverySlot::Reset() noexcept
{
    delete m_delivery;
    m_delivery = nullptr;
}

std::string sending_fault(MailImpl& m)
{
    if (m.fields.checked)
        return std::string();
    std::string fault = validate(m.fields, ServerFields{m.host, m.port}, Rules::Sending);
    m.fields.checked = fault.empty();
    return fault;
}

MailImpl::~MailImpl()
{
    delivery.Reset();
    wipe_secret(password);
    wipe_secret(oauth2Token);
    wipe_connect_request(connect);
}

} // namespace qelmail
