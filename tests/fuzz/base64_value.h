// The fuzz targets' own reading of a Base64 character, independent of the codec under test.
#ifndef QELMAIL_FUZZ_BASE64_VALUE_H
#define QELMAIL_FUZZ_BASE64_VALUE_H

// The 6-bit value of an RFC 4648 alphabet character, or -1.
inline int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

#endif
