// Numbers as an operator types them where only decimal makes sense (log levels): "050" is 50,
// and "0x32", "+5", " 5" or "5k" are no number.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

inline bool ParseDecimal(const std::string& text, long long* value) {
    const size_t digits = text.compare(0, 1, "-") == 0 ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
    errno = 0;
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0;
}
