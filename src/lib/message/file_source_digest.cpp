/*
 * Passes an inner source's chunks on unchanged while feeding their leading bytes to an XXH3 state.
 * The inner source is held by reference and must outlive this one.
 */
#include "message/file_source_digest.h"

#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h> // the widest vector unit the processor has (AVX2, AVX-512)
#endif

#include <algorithm>
#include <new>

namespace qelmail {

struct DigestSource::State {
    XXH3_state_t* xxh = nullptr;
    ~State() { XXH3_freeState(xxh); }
};

DigestSource::DigestSource(MessageSource& inner, std::uint64_t limit)
    : m_inner(inner), m_limit(limit), m_state(new State)
{
    m_state->xxh = XXH3_createState();
    // m_state is already built here, so a throw still frees the XXH3 state through its destructor.
    if (!m_state->xxh || XXH3_128bits_reset(m_state->xxh) != XXH_OK)
        throw std::bad_alloc();
}

DigestSource::~DigestSource() = default;

bool DigestSource::NextChunk(const char*& data, std::size_t& size, std::string& error)
{
    if (!m_inner.NextChunk(data, size, error))
        return false;
    // With a limit of 10 and chunks of 8 bytes, 8, then 2, then 0 bytes are digested.
    const std::size_t digested = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_limit - m_bytes));
    if (digested > 0) {
        XXH3_128bits_update(m_state->xxh, data, digested);
        m_bytes += digested;
    }
    return true;
}

MessageDigest DigestSource::Digest() const
{
    const XXH128_hash_t h = XXH3_128bits_digest(m_state->xxh);
    return MessageDigest{m_bytes, h.high64, h.low64};
}

} // namespace qelmail
