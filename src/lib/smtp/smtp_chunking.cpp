// The mail transaction where the server offers CHUNKING (RFC 3030) and PIPELINING (RFC 2920): the
// envelope, then the message as one BDAT chunk, in the same writes, and only then the replies, so
// that a mail costs one round trip (RSET included, on a reused connection). The envelope's commands
// are made here for both kinds of transaction; and ETRN (RFC 1985), the other short exchange.
#include "smtp/smtp_session.h"

namespace qelmail {

bool SmtpSession::Fits() const { return m_extensions.sizeLimit == 0 || m_size.octets <= m_extensions.sizeLimit; }

// The answer to the data cannot depend on a choice of ours: one recipient, or partial delivery
// allowed. Only then may the data go before the recipients' replies are read.
bool SmtpSession::OneAnswer(const SmtpEnvelope& envelope) const
{
    return envelope.recipients.size() == 1 || envelope.allowPartial;
}

// BDAT needs the chunk's size in its command line: a message whose size is not known before its
// end (a one-pass source) goes through DATA.
bool SmtpSession::Chunked() const { return m_extensions.chunking && m_size.known; }

bool SmtpSession::ChunkInGroup(const SmtpEnvelope& envelope) const
{
    return Chunked() && m_extensions.pipelining && Fits() && OneAnswer(envelope);
}

// The chunk's size is the wire form's without the dot-stuffing (what SIZE= announced), with the line
// end a last line without one gets, as the end of data gives it one.
std::string SmtpSession::BdatCommand() const
{
    return "BDAT " + std::to_string(m_size.octets + (m_size.openLine ? 2 : 0)) + " LAST";
}

// RSET (on a reused connection), MAIL and every RCPT; `mail` is MAIL's index. Each recipient gets
// its place in the result.
std::vector<std::string> SmtpSession::EnvelopeCommands(const SmtpEnvelope& envelope, const MessageSource& source,
                                                       std::size_t& mail, SessionResult& result) const
{
    std::vector<std::string> commands;
    if (m_used)
        commands.push_back("RSET");
    mail = commands.size();
    commands.push_back(MailCommand(envelope, source));
    if (!envelope.dsn.empty() && !m_extensions.dsn)
        Trace('*', "the server does not announce DSN: NOTIFY, RET and ENVID are not sent");
    for (const std::string& r : envelope.recipients) {
        commands.push_back(RcptCommand(envelope, r));
        result.recipients.emplace_back();
        result.recipients.back().address = r;
    }
    return commands;
}

// The envelope and the chunk in one stream of writes, the replies read as they come meanwhile; then
// one reply to each command and the chunk's, which decides. A refused RSET does not matter when the
// chunk was taken (the last transaction had ended); when it was not, the failure names RSET, so
// that a fresh connection gets the mail. True when the mail was taken.
bool SmtpSession::SendInGroup(const SmtpEnvelope& envelope, MessageSource& source, bool quit,
                              SessionResult& result)
{
    std::size_t mail = 0;
    const std::vector<std::string> commands = EnvelopeCommands(envelope, source, mail, result);
    // A connection lost meanwhile: on a reused one, perhaps closed before RSET (a fresh one then
    // gets the mail), else in the middle of the message.
    m_lastCommand = m_used ? "RSET" : "BDAT";
    if (!NothingUnasked(result))
        return false;
    std::vector<std::string> group = commands;
    group.push_back(BdatCommand());
    DataWriter writer(m_link, m_size, m_account.tls != TlsChoice::None, m_progress);
    writer.BeginChunk(TracedGroup(group), true);
    if (!StreamMessage(writer, source, quit, true, result))
        return false;
    m_stage = SmtpStage::Envelope;
    std::vector<Reply> replies;
    if (!ReadReplies(commands, replies, result))
        return false;
    if (m_account.lmtp) // RSET's answer aside: the replies after the data say what was delivered
        return ReadDeliveryReplies(CheckEnvelope(envelope, commands, replies, mail, result, mail), quit, result);
    Reply chunk;
    if (!ReadEndOfDataReply(chunk, result))
        return false;
    const std::size_t from = chunk.code / 100 == 2 ? mail : 0;
    if (!CheckEnvelope(envelope, commands, replies, mail, result, from)) {
        if (quit)
            Drop();
        return false;
    }
    return EndTransaction(chunk, quit, result);
}

SessionResult SmtpSession::RunQueue(const std::string& node)
{
    SessionResult result;
    m_stage = SmtpStage::Envelope;
    const std::string command = "ETRN " + node;
    Reply reply;
    if (Exchange(command, reply, result) && (reply.code < 250 || reply.code > 253))
        FailOnReply(result, command, reply, CURLE_SEND_ERROR);
    return result;
}

} // namespace qelmail
