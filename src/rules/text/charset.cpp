#include "text/charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstddef>
#include <new>

namespace qelmail {

namespace {

// Owns one conversion descriptor.
class Converter {
public:
    explicit Converter(const std::string& from, const char* to = "UTF-8") : m_cd(::iconv_open(to, from.c_str())) {}
    ~Converter()
    {
        if (ok())
            ::iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Converts the whole text, a block at a time, appending the result to `out` when it is given;
// false when a byte sequence has no character (EILSEQ), a character is cut off at the end
// (EINVAL), or a character has no form in the target. E2BIG just means the block is full. A
// stateful charset (ISO-2022-JP and the like) must be able to return to its initial state.
bool convert_all(const Converter& converter, const std::string& text, std::string* out)
{
    char block[4096];
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    for (bool last = false; !last;) {
        last = inLeft == 0;
        char* at = block;
        std::size_t outLeft = sizeof block;
        const std::size_t r = last ? ::iconv(converter.get(), nullptr, nullptr, &at, &outLeft)
                                   : ::iconv(converter.get(), &in, &inLeft, &at, &outLeft);
        if (r == static_cast<std::size_t>(-1) && (last || errno != E2BIG || at == block))
            return false;
        if (out)
            out->append(block, static_cast<std::size_t>(at - block));
    }
    return true;
}

} // namespace

CharsetCheck check_charset(const std::string& label, const std::string& text)
{
    if (label.empty() || label.find('/') != std::string::npos)
        return CharsetCheck::UnknownLabel;
    // glibc reads UTF-8 more loosely than RFC 3629 (it takes code points above U+10FFFF).
    if (is_utf8_label(label))
        return is_valid_utf8(text) ? CharsetCheck::Valid : CharsetCheck::Invalid;
    errno = 0;
    const Converter converter(label);
    if (!converter.ok()) {
        if (errno == ENOMEM)
            throw std::bad_alloc(); // not a verdict on the label
        return CharsetCheck::UnknownLabel;
    }
    // The converted text is thrown away; only whether every byte converts matters.
    return convert_all(converter, text, nullptr) ? CharsetCheck::Valid : CharsetCheck::Invalid;
}

bool convert_charset(const std::string& from, const std::string& to, const std::string& text, std::string& out)
{
    const Converter converter(from, to.c_str());
    if (!converter.ok())
        return false;
    out.clear();
    return convert_all(converter, text, &out);
}

std::string locale_charset()
{
    const locale_t user = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (user == static_cast<locale_t>(nullptr))
        return "ANSI_X3.4-1968"; // a locale that is not installed: as C
    const std::string name = ::nl_langinfo_l(CODESET, user);
    ::freelocale(user);
    return name;
}

} // namespace qelmail
