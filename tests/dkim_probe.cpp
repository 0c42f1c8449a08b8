// Signs the message on standard input (CR LF line ends) with a DKIM key and writes the signed
// message to standard output, for tests/test_dkim.py to give to independent verifiers.
// Usage: dkim_probe KEY-FILE DOMAIN SELECTOR [TIMESTAMP]
#include "message/dkim.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: dkim_probe KEY-FILE DOMAIN SELECTOR [TIMESTAMP]\n");
        return 64;
    }
    std::ifstream keyFile(argv[1], std::ios::binary);
    std::stringstream pem;
    pem << keyFile.rdbuf();
    qelmail::DkimKey key;
    const std::string keyError = key.Load(pem.str());
    if (!keyError.empty()) {
        std::fprintf(stderr, "dkim_probe: key %s\n", keyError.c_str());
        return 65;
    }
    std::string message((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    qelmail::DkimSettings settings;
    settings.domain = argv[2];
    settings.selector = argv[3];
    if (argc > 4)
        settings.timestamp = std::stoll(argv[4]);
    std::string error;
    const std::string field = qelmail::dkim_sign_message(settings, key, message, error);
    if (field.empty()) {
        std::fprintf(stderr, "dkim_probe: %s\n", error.c_str());
        return 65;
    }
    std::cout << field << message;
    return 0;
}
