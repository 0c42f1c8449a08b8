#include "message/message_plan.h"

#include "text/ascii.h"
#include "text/base64.h"
#include "text/byte_size.h"
#include "text/mail_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelmail {

namespace {

constexpr std::size_t kReadBlock = kBase64ReadBlock;
// A block's lines, and the line end that may follow the last one.
constexpr std::size_t kEncodedBlock = kReadBlock / kBase64Slice * kBase64Line + 2;
static_assert(kEncodedBlock >= kReadBlock + 1, "a raw block and its extra byte fit where its lines would go");

// Reads up to `size` bytes at `offset`, stopping once at least `enough` have come or the file ends;
// the count read, or -1. Asking one byte more than a file should still hold (`enough` = the rest)
// finds a file that grew in the same read: a read of a regular file that returns less than asked
// stops at its end.
long long read_at(int fd, unsigned char* into, std::size_t size, std::size_t enough, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < enough) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

// Reads a stream to its end as Base64 lines, block by block; stops once the lines pass `limit`
// (`tooLarge` then set).
bool read_stream(int fd, std::uint64_t limit, std::string& text, bool& tooLarge, std::string& error)
{
    std::unique_ptr<unsigned char[]> block(new unsigned char[kReadBlock]);
    for (;;) {
        std::size_t got = 0;
        while (got < kReadBlock) {
            const ssize_t n = ::read(fd, block.get() + got, kReadBlock - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = std::strerror(errno);
                return false;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        const std::size_t at = text.size();
        if (at + base64_lines_length(got) + 2 > limit) {
            tooLarge = true;
            return false;
        }
        text.resize(at + base64_lines_length(got));
        base64_encode_lines(block.get(), got, &text[at]);
        if (got < kReadBlock) {
            if (base64_closing_line_end(got))
                text += "\r\n";
            return true;
        }
    }
}

} // namespace

MessagePlan::~MessagePlan() { Clear(); }

void MessagePlan::Clear()
{
    m_pieces.clear();
    m_size = 0;
    m_binarySize = 0;
    m_rawFiles = 0;
}

bool MessagePlan::AddText(const std::string& text) { return AddText(text.data(), text.size()); }

bool MessagePlan::PrependText(const std::string& text)
{
    if (!Fits(text.size()))
        return false;
    m_pieces.emplace(m_pieces.begin());
    m_pieces.front().text = text;
    m_size += text.size();
    m_binarySize += text.size();
    return true;
}

bool MessagePlan::AddChoice(const std::string& classic, const std::string& binary)
{
    if (!Fits(std::max(classic.size(), binary.size())))
        return false;
    m_pieces.emplace_back();
    m_pieces.back().text = classic;
    m_pieces.back().binaryText = binary;
    m_pieces.back().choice = true;
    m_size += classic.size();
    m_binarySize += binary.size();
    return true;
}

bool MessagePlan::AddText(const char* text, std::size_t size)
{
    char* at = ExtendText(size);
    if (at && size)
        std::memcpy(at, text, size);
    return at != nullptr;
}

char* MessagePlan::ExtendText(std::size_t size)
{
    static char nothing;
    if (!Fits(size))
        return nullptr;
    if (size == 0)
        return &nothing;
    if (m_pieces.empty() || m_pieces.back().file || m_pieces.back().choice) {
        m_pieces.emplace_back();
        // The text between two attachments is a delimiter and a few header lines: room for them
        // at once rather than a string that doubles its way there.
        m_pieces.back().text.reserve(std::max<std::size_t>(size, 256));
    }
    std::string& text = m_pieces.back().text;
    const std::size_t at = text.size();
    if (text.capacity() < at + size)
        text.reserve(std::max(at + size, text.capacity() * 2));
    text.resize(at + size);
    m_size += size;
    m_binarySize += size;
    return &text[at];
}

bool MessagePlan::EightBit() const
{
    bool body = false; // past the blank line that ends the header section
    for (const Piece& p : m_pieces) {
        if (p.file) {
            body = true;
            continue;
        }
        std::size_t from = 0;
        if (!body) {
            const std::size_t end = p.text.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            body = true;
            from = end;
        }
        if (has_eight_bit(p.text.data() + from, p.text.size() - from))
            return true;
    }
    return false;
}

MeasuredFile measure_file(const std::string& path, unsigned user)
{
    MeasuredFile m;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        m.error = errno;
        return m;
    }
    m.regular = S_ISREG(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.device = static_cast<std::uint64_t>(st.st_dev);
    m.inode = static_cast<std::uint64_t>(st.st_ino);
    m.ownReadable = st.st_uid == user && (st.st_mode & S_IRUSR) != 0;
    return m;
}

MessagePlan::Added MessagePlan::AddFile(const std::string& path, const MeasuredFile& measured, std::string& error,
                                        bool raw)
{
    const std::uint64_t limit = m_size <= m_limit ? m_limit - m_size : 0;
    if (measured.error != 0) {
        error = std::strerror(measured.error);
        return Added::Unreadable;
    }
    if (measured.regular) {
        // Recorded, not opened: opened when its bytes are needed, so that a mail with many
        // attachments holds one descriptor at a time. A file we cannot read should be known
        // before anything is sent: our own file with the owner's read bit is readable by its mode
        // alone (the owner's bits decide for the owner, ACL or not); for any other the kernel is
        // asked, with the effective IDs as open uses them. A denial the mode does not show (a
        // security module) is then found when the file is opened, and fails the transfer before
        // the end of the data.
        if (!measured.ownReadable && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
            error = std::strerror(errno);
            return Added::Unreadable;
        }
        if (base64_part_length(measured.size) > limit)
            return Added::TooLarge;
        Piece piece;
        piece.file = true;
        piece.path = path;
        piece.fileSize = measured.size;
        piece.device = measured.device;
        piece.inode = measured.inode;
        piece.raw = raw;
        m_pieces.push_back(std::move(piece));
        m_size += base64_part_length(measured.size);
        m_binarySize += raw ? measured.size : base64_part_length(measured.size);
        m_rawFiles += raw ? 1 : 0;
        return Added::Yes;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return Added::Unreadable;
    }
    std::string text;
    bool tooLarge = false;
    const bool ok = read_stream(fd, limit, text, tooLarge, error);
    ::close(fd);
    if (ok && !AddText(text))
        return Added::TooLarge;
    return ok ? Added::Yes : tooLarge ? Added::TooLarge : Added::Unreadable;
}

int MessagePlan::OpenFile(const Piece& piece, std::string& error)
{
    const int fd = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != piece.device ||
        static_cast<std::uint64_t>(st.st_ino) != piece.inode)
        error = "it was replaced by another file while the mail was sent";
    else if (size != piece.fileSize)
        error = size < piece.fileSize ? "it shrank while the mail was sent" : "it grew while the mail was sent";
    else
        return fd;
    ::close(fd);
    return -1;
}

bool MessagePlan::ReadBlock(const Piece& piece, int fd, std::uint64_t& offset, unsigned char* block, std::size_t& got,
                            std::string& error)
{
    const std::uint64_t left = piece.fileSize - offset;
    const std::size_t want = left < kReadBlock ? static_cast<std::size_t>(left) : kReadBlock;
    // The last block asks for one byte more: a file that grew since it was opened shows it in the
    // same read (a 100-byte file is one read of 101 that returns 100).
    const bool last = want == left;
    const long long n = read_at(fd, block, want + (last ? 1 : 0), want, offset);
    if (n < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (static_cast<std::size_t>(n) != want) {
        error = static_cast<std::size_t>(n) < want ? "it shrank while the mail was sent"
                                                      : "it grew while the mail was sent";
        return false;
    }
    offset += want;
    got = want;
    return true;
}

bool MessagePlan::EncodeBlock(const Piece& piece, int fd, std::uint64_t& offset, unsigned char* block, char* out,
                              std::size_t& produced, std::string& error)
{
    std::size_t want = 0;
    if (!ReadBlock(piece, fd, offset, block, want, error))
        return false;
    produced = base64_encode_lines(block, want, out);
    if (offset == piece.fileSize && base64_closing_line_end(piece.fileSize)) {
        out[produced++] = '\r';
        out[produced++] = '\n';
    }
    return true;
}

bool MessagePlan::AppendTo(std::string& out, std::string& failedPath, std::string& error) const
{
    std::unique_ptr<unsigned char[]> block;
    for (const Piece& piece : m_pieces) {
        if (!piece.file) {
            out += piece.text;
            continue;
        }
        if (!block)
            block.reset(new unsigned char[kReadBlock + 1]);
        const int fd = OpenFile(piece, error);
        if (fd < 0) {
            failedPath = piece.path;
            return false;
        }
        std::uint64_t offset = 0;
        do {
            // Encoded in place: the block's lines are written where they belong in the message.
            const std::uint64_t left = piece.fileSize - offset;
            const std::size_t want = left < kReadBlock ? static_cast<std::size_t>(left) : kReadBlock;
            const std::size_t at = out.size();
            out.resize(at + base64_lines_length(want) + (want == left ? base64_closing_line_end(piece.fileSize) : 0));
            std::size_t produced = 0;
            if (!EncodeBlock(piece, fd, offset, block.get(), &out[at], produced, error)) {
                ::close(fd);
                out.resize(at);
                failedPath = piece.path;
                return false;
            }
        } while (offset < piece.fileSize);
        ::close(fd);
    }
    return true;
}

PlanSource::PlanSource(const MessagePlan& plan) : m_plan(plan) {}

PlanSource::~PlanSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The lines of one block of `length` bytes of a file of `fileSize`, `last` when it ends the file:
// as PlanSource::MeasureWire counts a whole file's.
static MessageSource::OwnLines block_lines(std::uint64_t length, bool last, std::uint64_t fileSize)
{
    MessageSource::OwnLines own;
    own.lines = length / kBase64Slice + (length % kBase64Slice ? 1 : 0) +
                (last && base64_closing_line_end(fileSize) ? 1 : 0);
    own.firstLine = base64_length(static_cast<std::size_t>(std::min<std::uint64_t>(length, kBase64Slice)));
    return own;
}

bool PlanSource::NextChunk(const char*& data, std::size_t& size, std::string& error)
{
    m_lastLines = OwnLines();
    if (m_piece >= m_plan.m_pieces.size()) {
        data = nullptr;
        size = 0;
        return true;
    }
    const MessagePlan::Piece& piece = m_plan.m_pieces[m_piece];
    if (!piece.file) {
        ++m_piece;
        const std::string& text = m_binary && piece.choice ? piece.binaryText : piece.text;
        data = text.data();
        size = text.size();
        return true;
    }
    if (!m_block)
        m_block.reset(new unsigned char[kReadBlock + 1]);
    std::unique_ptr<char[]>& encoded = m_encoded[m_turn];
    if (!encoded)
        encoded.reset(new char[kEncodedBlock]);
    if (m_fd < 0 && (m_fd = MessagePlan::OpenFile(piece, error)) < 0) {
        m_failedPath = piece.path;
        return false;
    }
    std::size_t produced = 0;
    const std::uint64_t from = m_offset;
    // In the binary form a raw piece's block is read straight into the buffer it is given from
    // (room for more than a block and its extra byte), and vouches for no lines.
    const bool raw = m_binary && piece.raw;
    if (!(raw ? MessagePlan::ReadBlock(piece, m_fd, m_offset, reinterpret_cast<unsigned char*>(encoded.get()),
                                       produced, error)
              : MessagePlan::EncodeBlock(piece, m_fd, m_offset, m_block.get(), encoded.get(), produced, error))) {
        m_failedPath = piece.path;
        return false;
    }
    if (!raw)
        m_lastLines = block_lines(m_offset - from, m_offset == piece.fileSize, piece.fileSize);
    if (m_offset == piece.fileSize) { // done with this file: closed before the next is opened
        ::close(m_fd);
        m_fd = -1;
        ++m_piece;
        m_offset = 0;
    }
    data = encoded.get();
    size = produced;
    m_turn ^= 1;
    return true;
}

bool PlanSource::UseBinaryForm(bool on)
{
    if (m_piece == 0 && m_offset == 0)
        m_binary = on && m_plan.HasBinaryForm();
    return m_binary;
}

bool PlanSource::MeasureWire(WireForm& form, std::string&)
{
    for (const MessagePlan::Piece& piece : m_plan.m_pieces) {
        if (!piece.file) {
            if (!form.Feed(piece.text.data(), piece.text.size(), nullptr))
                return true;
            continue;
        }
        const std::uint64_t n = piece.fileSize;
        const std::uint64_t lines = n / kBase64Slice + (n % kBase64Slice ? 1 : 0) + (base64_closing_line_end(n) ? 1 : 0);
        const std::size_t first = n == 0 ? 0 : base64_length(static_cast<std::size_t>(std::min<std::uint64_t>(n, kBase64Slice)));
        if (!form.FeedOwnLines(base64_part_length(n), lines, first))
            return true;
    }
    return true;
}

std::string size_limit_error(std::uint64_t limit, const std::string& attachment, const std::uint64_t* attachmentSize)
{
    const std::string tail = "larger than the size limit of " + byte_size_text(limit) + ", so it is not sent";
    if (attachment.empty())
        return "the message is " + tail;
    return "attachment " + quote_for_error(attachment) +
           (attachmentSize ? " (" + byte_size_text(*attachmentSize) + ")" : std::string()) + " makes the message " + tail;
}

} // namespace qelmail
