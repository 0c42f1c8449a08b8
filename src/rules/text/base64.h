// Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks of its own).
#ifndef QELMAIL_BASE64_H
#define QELMAIL_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelmail {

// Encodes exactly `length` bytes of `data`; the result has 4 * ceil(length / 3) characters.
std::string base64_encode(const unsigned char* data, unsigned int length);

// Decodes up to the first character that is '=' or outside the alphabet; everything after it is
// ignored. A trailing group of k = 2 or 3 characters yields k - 1 bytes, a single one nothing.
std::string base64_decode(const std::string& encoded);

// Writes the Base64 text of `length` bytes to `out`, which must hold base64_length(length) chars.
void base64_encode_to(const unsigned char* data, std::size_t length, char* out);

// The AVX2 encoder is used where the processor has it unless this is set to false; the scalar
// encoder gives the same bytes. For tests that must run both paths on one machine.
void base64_allow_vector_path(bool allowed);

inline std::size_t base64_length(std::size_t length) { return (length + 2) / 3 * 4; }

// The line geometry of Base64 content (RFC 2045 section 6.8), the one place it is written: a line
// holds the 72 characters of a 54-byte slice, then CR LF. Files are read in blocks of whole slices
// (about 1 MiB), so that every full block encodes to whole lines and the blocks' lines join into
// the file's.
constexpr std::size_t kBase64Slice = 54;
constexpr std::size_t kBase64Line = 74; // 72 characters and CR LF
constexpr std::size_t kBase64ReadBlock = kBase64Slice * 19418;

// MIME body lines: `length` bytes cut into 54-byte slices, each written as its Base64 text (72
// characters for a full slice) followed by CR LF. A trailing partial slice gives a shorter line; no
// line is written for an empty tail. Returns the number of characters written, which is
// base64_lines_length(length); `out` must have room for that many.
std::size_t base64_encode_lines(const unsigned char* data, std::size_t length, char* out);

inline std::size_t base64_lines_length(std::size_t length)
{
    return length / kBase64Slice * kBase64Line +
           (length % kBase64Slice ? base64_length(length % kBase64Slice) + 2 : 0);
}

// An attachment's content ends with its last slice's line even when that slice is empty: content
// that is a whole number of slices (or none) gets one more, empty line.
inline std::size_t base64_closing_line_end(std::uint64_t length) { return length % kBase64Slice == 0 ? 2 : 0; }

// The octets of an attachment's Base64 content of `length` bytes, the closing line end included.
inline std::uint64_t base64_part_length(std::uint64_t length)
{
    return length / kBase64Slice * kBase64Line +
           (length % kBase64Slice ? base64_length(static_cast<std::size_t>(length % kBase64Slice)) + 2 : 0) +
           base64_closing_line_end(length);
}

} // namespace qelmail

#endif
