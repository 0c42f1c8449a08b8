// How a mail object composes: its model made into a plan (signed with DKIM when asked), the
// state of the last composition and its refusals, and a plan streamed to a descriptor. For the
// façade (QelSmtpMail.cpp) and the units beside it.
#ifndef QELMAIL_MAIL_COMPOSE_H
#define QELMAIL_MAIL_COMPOSE_H

#include "mail_impl.h"
#include "message/message_plan.h"

#include <cstddef>
#include <string>

namespace qelmail {

extern const char kFillOutOfMemory[];
extern const char kComposeOutOfMemory[];

// Whether the last composition was refused (the message is then empty).
bool composition_failed(const MailImpl& m);
// Forgets the last composition: no attachment failed, nothing refused.
void forget_composition(MailImpl& m) noexcept;
// Begins a composition: the raw message, if any, is no longer the one sent.
void start_composing(MailImpl& m) noexcept;
// Memory ran out while composing: the composition is refused, and so is the send that needs it.
void composition_out_of_memory(MailImpl& m) noexcept;
// An attachment that cannot be read: reported with the diagnostics on, the first one kept.
void note_unreadable(MailImpl& m, const std::string& path);
// Composes the model into `plan`, held to the size limit and signed with DKIM when asked; a
// refusal leaves `plan` empty and says why in the composition's failure.
void build_plan(MailImpl& m, MessagePlan& plan);
// Makes room in `message` for a whole message of `expected` bytes.
void reserve_message(std::string& message, std::size_t expected);
// Streams `source` to `fd` (from its position), so memory stays that of a send at any size. False
// when the source fails (`why` says why) or a write fails (`writeFailed` set, errno saying why).
bool stream_source(MessageSource& source, int fd, bool& writeFailed, std::string& why);
// The plan streamed to `fd` a block at a time (each attachment read and encoded as it goes). False
// when a file piece fails (noted as unreadable) or a write fails (`writeFailed` set).
bool stream_plan(MailImpl& m, const MessagePlan& plan, int fd, bool& writeFailed);
// ResetMessage: everything of the mail forgotten, the format, the account and the connection kept.
// Allocates nothing.
void reset_message(MailImpl& m) noexcept;
// CreatMessage: the plan made into the object's message, in one buffer of the exact size (empty
// when the composition was refused or memory ran out).
void compose_message(MailImpl& m) noexcept;
// WriteMessage: the plan streamed to `fd`; false with the object's failure saying why.
bool write_message(MailImpl& m, int fd) noexcept;

} // namespace qelmail

#endif
