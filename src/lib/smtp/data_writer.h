// The data phase of one mail transaction: the message, chunk by chunk as its source gives it, in
// the one wire form (wire_form.h) and exactly the size measured in it, small pieces gathered into
// large writes; under TLS a large message through the TLS write buffer; then the end of data, with
// QUIT in the same write when no other mail follows. Where the server offers CHUNKING (RFC 3030)
// the message goes as one BDAT chunk of that size: its command line first, the wire form without
// the dot-stuffing, no end of data; pipelined, after the envelope in the same writes.
#ifndef QELMAIL_DATA_WRITER_H
#define QELMAIL_DATA_WRITER_H

#include "smtp/message_source.h"
#include "smtp/smtp_link.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qelmail {

// Bytes of the message written so far, and the total, during the data phase.
using ProgressSink = std::function<void(std::uint64_t sent, std::uint64_t total)>;

class DataWriter : private WireSink {
public:
    // `measured`: the message's wire form as measured before MAIL (not known for a one-pass
    // source); `bufferTls`: the connection is under TLS, so a large message may go through the TLS
    // write buffer; `serverLimit`: the SIZE the server announced (0: none), which a message not
    // measured before is held to as it goes.
    DataWriter(SmtpLink& link, const WireSize& measured, bool bufferTls, const ProgressSink& progress,
               std::uint64_t serverLimit = 0)
        : m_link(link), m_total(measured.octets), m_known(measured.known), m_serverLimit(serverLimit),
          m_binary(measured.binary), m_bufferTls(bufferTls), m_progress(progress)
    {
    }
    // One BDAT chunk in place of DATA's data: `head` (the envelope, when pipelined, and the BDAT
    // line) goes first, with the message's first bytes; with `pipelined` the server's replies to the
    // envelope may come while it is written, and are kept to be read.
    void BeginChunk(std::string head, bool pipelined);

    // The message, exactly the size the source announced and the size measured; a source that
    // fails or changes fails here (SourceFailed), before the end of data. A message not measured
    // before fails here too at its first line too long (LineTooLong) and once it passes the
    // server's SIZE (TooLarge).
    bool Stream(MessageSource& source, LinkFailure& f);
    // The end of data (CRLF.CRLF, or .CRLF after a line end), and QUIT after it when `quit`;
    // everything written before the first reply is read.
    bool End(bool quit, LinkFailure& f);

private:
    bool StreamChunks(MessageSource& source, LinkFailure& f);
    bool Put(const char* data, std::size_t size) override;
    bool Flush();
    bool SourceFailed(LinkFailure& f, const std::string& detail);
    bool Unfit(LinkFailure& f);

    SmtpLink& m_link;
    const std::uint64_t m_total;
    const bool m_known;
    const std::uint64_t m_serverLimit;
    const bool m_binary; // BODY=BINARYMIME: the bytes as they stand (WireForm::Mode::Binary)
    const bool m_bufferTls;
    const ProgressSink& m_progress;
    WireForm m_wire;
    bool m_chunk = false;        // BDAT: no dot-stuffing, no end of data
    SmtpLink::WriteMode m_mode = SmtpLink::WriteMode::Data;
    std::string m_out;           // small pieces gathered into one write
    LinkFailure* m_failure = nullptr; // where a write's failure goes while the wire form puts
};

} // namespace qelmail

#endif
