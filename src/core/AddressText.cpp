#include "core/AddressText.h"

using namespace win32;

bool AddressText(const std::string& given, std::string* text) {
    size_t end = given.find_last_not_of('\0');
    if (end == std::string::npos) {
        text->clear();  // empty, or zero bytes alone
        return true;
    }
    const std::string kept = given.substr(0, end + 1);
    size_t zero = kept.find('\0');
    if (zero == std::string::npos) {
        *text = kept;
        return true;
    }
    // A zero byte inside: only the registry's list of dotted addresses, each
    // entry ended by a zero byte.
    if (end + 1 == given.size()) return false;
    size_t start = 0;
    while (start <= kept.size()) {
        size_t stop = kept.find('\0', start);
        if (stop == std::string::npos) stop = kept.size();
        const std::string entry = kept.substr(start, stop - start);
        if (entry.empty() || inet_addr(entry.c_str()) == INADDR_NONE) return false;
        start = stop + 1;
    }
    *text = kept.substr(0, zero);
    return true;
}

win32::u_long ParseDottedAddress(const std::string& given) {
    std::string text;
    if (!AddressText(given, &text)) return INADDR_NONE;
    return inet_addr(text.c_str());
}
