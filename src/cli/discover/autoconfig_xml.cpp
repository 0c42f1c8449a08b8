// The autoconfig XML read with expat, which the program opens with dlopen here only (a run that
// reads no configuration does not map it). No document type is accepted, so no entity is ever
// declared or expanded; the elements of interest are found by their path from the root.
#include "discover/autoconfig_xml.h"

#include "delivery/library_on_demand.h"

#include <expat.h>

#include <cstring>
#include <memory>

namespace qelmail {

namespace {

struct Libexpat {
    bool loaded = false;
    decltype(&::XML_ParserCreate) create = nullptr;
    decltype(&::XML_ParserFree) free = nullptr;
    decltype(&::XML_SetUserData) setUserData = nullptr;
    decltype(&::XML_SetElementHandler) setElementHandler = nullptr;
    decltype(&::XML_SetCharacterDataHandler) setCharacterDataHandler = nullptr;
    decltype(&::XML_SetStartDoctypeDeclHandler) setDoctypeHandler = nullptr;
    decltype(&::XML_StopParser) stop = nullptr;
    decltype(&::XML_Parse) parse = nullptr;
    decltype(&::XML_GetErrorCode) errorCode = nullptr;
    decltype(&::XML_ErrorString) errorString = nullptr;
    decltype(&::XML_GetCurrentLineNumber) line = nullptr;
};

bool find_all(void* l, Libexpat& lib)
{
    return find_symbol(l, "XML_ParserCreate", lib.create) && find_symbol(l, "XML_ParserFree", lib.free) &&
           find_symbol(l, "XML_SetUserData", lib.setUserData) &&
           find_symbol(l, "XML_SetElementHandler", lib.setElementHandler) &&
           find_symbol(l, "XML_SetCharacterDataHandler", lib.setCharacterDataHandler) &&
           find_symbol(l, "XML_SetStartDoctypeDeclHandler", lib.setDoctypeHandler) &&
           find_symbol(l, "XML_StopParser", lib.stop) && find_symbol(l, "XML_Parse", lib.parse) &&
           find_symbol(l, "XML_GetErrorCode", lib.errorCode) && find_symbol(l, "XML_ErrorString", lib.errorString) &&
           find_symbol(l, "XML_GetCurrentLineNumber", lib.line);
}

const Libexpat& libexpat() { return library_on_demand("libexpat.so.1", find_all); }

// Bounds no real configuration comes near.
constexpr std::size_t kMaxServers = 16;
constexpr std::size_t kMaxValue = 1024;
constexpr std::size_t kMaxDepth = 32;

struct Reader {
    const Libexpat* lib;
    XML_Parser parser;
    std::vector<std::string> path; // element names from the root
    std::vector<AutoconfigServer>* servers;
    bool inSmtpServer = false;
    std::string text; // of the current child of an outgoingServer
    std::string refusal; // why the parse was stopped
};

void refuse(Reader& r, const std::string& why)
{
    if (r.refusal.empty())
        r.refusal = why;
    r.lib->stop(r.parser, XML_FALSE);
}

bool is_server_path(const std::vector<std::string>& path)
{
    return path.size() == 3 && path[0] == "clientConfig" && path[1] == "emailProvider" && path[2] == "outgoingServer";
}

void XMLCALL start_element(void* user, const XML_Char* name, const XML_Char** attributes)
{
    Reader& r = *static_cast<Reader*>(user);
    if (r.path.empty() && std::strcmp(name, "clientConfig") != 0)
        return refuse(r, std::string("its root element is <") + name + ">, not <clientConfig>");
    if (r.path.size() >= kMaxDepth)
        return refuse(r, "its elements are nested too deep");
    r.path.emplace_back(name);
    r.text.clear();
    if (!is_server_path(r.path))
        return;
    r.inSmtpServer = false;
    for (const XML_Char** a = attributes; a[0] && a[1]; a += 2)
        if (std::strcmp(a[0], "type") == 0 && std::strcmp(a[1], "smtp") == 0)
            r.inSmtpServer = true;
    if (r.inSmtpServer && r.servers->size() >= kMaxServers)
        return refuse(r, "it names more than " + std::to_string(kMaxServers) + " outgoing servers");
    if (r.inSmtpServer)
        r.servers->emplace_back();
}

void XMLCALL end_element(void* user, const XML_Char* name)
{
    Reader& r = *static_cast<Reader*>(user);
    if (!r.refusal.empty())
        return; // expat ends an empty element (<x/>) whose start was refused, which was never entered
    if (r.inSmtpServer && r.path.size() == 4) {
        AutoconfigServer& s = r.servers->back();
        const std::string value = r.text;
        if (std::strcmp(name, "hostname") == 0)
            s.hostname = value;
        else if (std::strcmp(name, "port") == 0)
            s.port = value;
        else if (std::strcmp(name, "socketType") == 0)
            s.socketType = value;
        else if (std::strcmp(name, "authentication") == 0)
            s.authentication.push_back(value);
        else if (std::strcmp(name, "username") == 0)
            s.username = value;
    }
    if (is_server_path(r.path))
        r.inSmtpServer = false;
    r.path.pop_back();
    r.text.clear();
}

void XMLCALL character_data(void* user, const XML_Char* data, int length)
{
    Reader& r = *static_cast<Reader*>(user);
    if (!r.inSmtpServer || r.path.size() != 4)
        return;
    if (r.text.size() + static_cast<std::size_t>(length) > kMaxValue)
        return refuse(r, "a value of an outgoing server is longer than " + std::to_string(kMaxValue) + " bytes");
    r.text.append(data, static_cast<std::size_t>(length));
}

void XMLCALL start_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    refuse(*static_cast<Reader*>(user), "it declares a document type");
}

// Leading and trailing white space, which the document's layout puts around a value.
void trim_values(AutoconfigServer& s)
{
    auto trim = [](std::string& v) {
        const std::size_t first = v.find_first_not_of(" \t\r\n");
        const std::size_t last = v.find_last_not_of(" \t\r\n");
        v = first == std::string::npos ? "" : v.substr(first, last - first + 1);
    };
    for (std::string* v : {&s.hostname, &s.port, &s.socketType, &s.username})
        trim(*v);
    for (std::string& v : s.authentication)
        trim(v);
}

} // namespace

bool parse_autoconfig(const std::string& xml, std::vector<AutoconfigServer>& servers, std::string& error)
{
    const Libexpat& lib = libexpat();
    if (!lib.loaded) {
        error = "reading it needs expat (Debian's libexpat1), which cannot be loaded";
        return false;
    }
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(lib.create(nullptr), lib.free);
    if (!parser) {
        error = "expat cannot be set up";
        return false;
    }
    servers.clear();
    Reader reader{&lib, parser.get(), {}, &servers, false, "", ""};
    lib.setUserData(parser.get(), &reader);
    lib.setElementHandler(parser.get(), start_element, end_element);
    lib.setCharacterDataHandler(parser.get(), character_data);
    lib.setDoctypeHandler(parser.get(), start_doctype);
    const bool parsed = lib.parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    if (!reader.refusal.empty() || !parsed) {
        error = !reader.refusal.empty() ? reader.refusal
                                        : std::string("it is not well-formed XML (line ") +
                                              std::to_string(lib.line(parser.get())) + ": " +
                                              lib.errorString(lib.errorCode(parser.get())) + ")";
        servers.clear();
        return false;
    }
    for (AutoconfigServer& s : servers)
        trim_values(s);
    return true;
}

} // namespace qelmail
