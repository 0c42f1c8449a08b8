// A composed message as a list of pieces: text composed in memory, and attachment files whose
// Base64 lines (RFC 2045 section 6.8) are made only when their bytes are needed. The exact size is
// known before the first byte: a regular file is measured when it is added, anything else (a FIFO,
// a pipe, a device) is read whole then, since its size is known only at its end. The same pieces
// give the message in memory (AppendTo, for CreatMessage) and as a stream (PlanSource, for
// sending), so both are the same bytes. A plan may also have a binary form (RFC 3030's
// BINARYMIME): each file piece added as one that may go raw is then its file's bytes as they are,
// and each choice piece (its Content-Transfer-Encoding line) its binary text; every other byte is
// the same. The classic form is the one made unless a PlanSource is switched to the binary one.
#ifndef QELMAIL_MESSAGE_PLAN_H
#define QELMAIL_MESSAGE_PLAN_H

#include "smtp/smtp_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelmail {

// A file as one stat by its path found it when the mail was composed: whether it is a regular
// file, and then its size and identity, which it must still have when its bytes are read.
struct MeasuredFile {
    int error = 0; // errno of the stat; 0 when it succeeded
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool ownReadable = false; // owned by `user`, with the owner's read bit: no other bit decides
};
// `user`: the effective user ID that will read the file (geteuid(), asked once per mail).
MeasuredFile measure_file(const std::string& path, unsigned user);

class MessagePlan {
public:
    MessagePlan() = default;
    ~MessagePlan();
    MessagePlan(const MessagePlan&) = delete;
    MessagePlan& operator=(const MessagePlan&) = delete;

    // Forgets every piece and closes the files; the limit stays.
    void Clear();

    // The size budget, the one limit every piece is held to: the whole message may have at most
    // `bytes` octets. Fits says whether `more` octets would still fit; every Add below asks it.
    void SetLimit(std::uint64_t bytes) { m_limit = bytes; }
    std::uint64_t Limit() const { return m_limit; }
    bool Fits(std::uint64_t more) const { return more <= m_limit && m_size <= m_limit - more; }

    // False, adding nothing, when the text would pass the limit.
    bool AddText(const std::string& text);
    // Text put in front of every piece (a DKIM-Signature field made once the rest is known).
    bool PrependText(const std::string& text);
    bool AddText(const char* text, std::size_t size);
    // Text that is `classic` in the classic form and `binary` in the binary form.
    bool AddChoice(const std::string& classic, const std::string& binary);
    // Room for `size` more octets of text at the end, for the caller to fill (Base64 lines written
    // in place); nullptr, adding nothing, when they would pass the limit.
    char* ExtendText(std::size_t size);
    enum class Added { Yes, Unreadable, TooLarge };
    // An attachment's content as Base64 lines; the last slice, even an empty one, ends with a line
    // end. `measured` is the file as measure_file found it: a regular file is recorded (not opened)
    // when we may read it; anything else is opened and read whole now. Unreadable when the file
    // cannot be found, read or (when it is not a regular file) opened: `error` then says why, and
    // the piece stays empty. TooLarge when its lines would pass the limit: a stream is read no
    // further than that. `raw`: a regular file's piece is its bytes as they are in the binary form
    // (the caller has written a choice of its transfer encoding before it).
    Added AddFile(const std::string& path, const MeasuredFile& measured, std::string& error, bool raw = false);
    // The size of the classic form, or of the binary one (never larger: raw bytes are fewer than
    // their Base64 lines).
    std::uint64_t Size(bool binary = false) const { return binary ? m_binarySize : m_size; }
    // Whether the plan has a binary form that differs from the classic one.
    bool HasBinaryForm() const { return m_rawFiles > 0; }
    // Forgets the binary form: the plan is only ever its classic bytes (a DKIM signature covers
    // those).
    void KeepClassicForm() { m_rawFiles = 0; }
    // Some text piece after the header section has a byte above 127 (file pieces are Base64
    // lines, 7-bit by nature; composed bodies are 7BIT or Base64, so this stays false for them).
    bool EightBit() const;

    // Appends the whole message to `out`. False when a file could not be read or no longer has the
    // size it had when it was added; `failedPath` and `error` then say which and why, and `out`
    // holds what came before.
    bool AppendTo(std::string& out, std::string& failedPath, std::string& error) const;

private:
    friend class PlanSource;
    struct Piece {
        std::string text;     // the bytes themselves (`binaryText` in place in the binary form
        std::string binaryText; // when `choice`), or
        bool choice = false;
        bool file = false;    // a regular file of `fileSize` bytes, encoded when needed: opened
        bool raw = false;     // (in the binary form its bytes as they are, when `raw`)
        std::string path;     // only while its bytes are read, one file at a time, and checked
        std::uint64_t fileSize = 0; // to be the same file (device and inode) as when added
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    // Opens a file piece for reading; -1 with `error` set when it cannot be opened or is no longer
    // the file that was added (another file, or another size).
    static int OpenFile(const Piece& piece, std::string& error);
    // Reads (from `fd`, the piece's file, into `block` of kReadBlock + 1 bytes) and encodes the
    // block of a file piece that starts at `offset` into `out`, which has room for kEncodedBlock
    // characters; sets `offset` past it and `produced`.
    static bool EncodeBlock(const Piece& piece, int fd, std::uint64_t& offset, unsigned char* block, char* out,
                            std::size_t& produced, std::string& error);
    // Reads the block of a file piece that starts at `offset` into `block` (room for kReadBlock + 1
    // bytes), checked as EncodeBlock checks it; sets `offset` past it and `got` to its length.
    static bool ReadBlock(const Piece& piece, int fd, std::uint64_t& offset, unsigned char* block, std::size_t& got,
                          std::string& error);

    std::vector<Piece> m_pieces;
    std::uint64_t m_size = 0;
    std::uint64_t m_binarySize = 0; // the binary form's
    std::size_t m_rawFiles = 0;     // file pieces that may go raw
    std::uint64_t m_limit = UINT64_MAX;
};

// The one wording of a message over the size limit: "the message is larger than the size limit
// of 1 GiB, so it is not sent", or with the attachment that makes it so (and its size when known)
// "attachment \"big.iso\" (5 GiB) makes the message larger than ...".
std::string size_limit_error(std::uint64_t limit, const std::string& attachment = "",
                             const std::uint64_t* attachmentSize = nullptr);

// The pieces of a plan as the chunks of a message source: text as it is, files encoded in blocks
// of about a mebibyte (or, in the binary form, a raw piece's file in blocks of its bytes). A file
// that fails, shrinks or grows makes NextChunk fail.
class PlanSource : public MessageSource {
public:
    explicit PlanSource(const MessagePlan& plan);
    ~PlanSource() override;
    PlanSource(const PlanSource&) = delete;
    PlanSource& operator=(const PlanSource&) = delete;
    std::uint64_t Size() const override { return m_plan.Size(m_binary); }
    // The binary form where the plan has one, asked before the first chunk.
    bool UseBinaryForm(bool on) override;
    bool NextChunk(const char*& data, std::size_t& size, std::string& error) override;
    // The attachment that failed, when NextChunk did.
    std::string FailedPart() const override { return m_failedPath; }
    bool EightBit() const override { return m_plan.EightBit(); }
    // Text pieces are measured byte by byte; an attachment's Base64 lines, made here, by their
    // count, without reading the file. The classic form's measure: the binary form is chosen after
    // it and needs none (it goes as it stands).
    bool MeasureWire(WireForm& form, std::string& error) override;
    // An attachment's block is its Base64 lines, made here.
    OwnLines LastChunkLines() const override { return m_lastLines; }
    // Blocks are encoded into two buffers in turn.
    bool KeepsTwoChunks() const override { return true; }

private:
    const MessagePlan& m_plan;
    OwnLines m_lastLines;
    std::size_t m_piece = 0;
    std::uint64_t m_offset = 0; // in the file of the current piece
    int m_fd = -1;              // that file, open while it is read
    std::unique_ptr<unsigned char[]> m_block;
    std::unique_ptr<char[]> m_encoded[2];
    int m_turn = 0; // the buffer the next block goes into
    bool m_binary = false;
    std::string m_failedPath;
};

} // namespace qelmail

#endif
