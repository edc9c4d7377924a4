#include "mkpackage/base/messages.h"

#include <cstdio>
#include <cstdlib>

#include "platform/host/host.h"

void die(const std::string& message) {
    std::fprintf(stderr, "mkpackage: %s\n", shownPath(message).c_str());
    std::exit(1);
}

std::string shownName(const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        shown += c > 0x20 && c < 0x7F && c != '%' ? std::string(1, static_cast<char>(c)) : escaped;
    }
    return shown;
}

std::string shownPath(const std::string& path) { return terminalFormOfHostText(path); }
