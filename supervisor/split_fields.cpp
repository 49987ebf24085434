/*
 * Copies out the bytes before each separator until a search finds none; the remainder is then the
 * last field.
 */
#include "supervisor/split_fields.h"

#include <cstring>

std::vector<std::string> SplitFields(const uint8_t* bytes, size_t count, uint8_t separator) {
    std::vector<std::string> fields;
    if (count == 0) return {std::string()};
    const char* text = reinterpret_cast<const char*>(bytes);
    size_t begin = 0;
    for (;;) {
        // After a trailing separator begin equals count: "a," split at the comma reaches begin 2
        // of 2, skips the search and adds an empty last field.
        const void* found = count > begin ? std::memchr(text + begin, separator, count - begin) : nullptr;
        const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - text) : count;
        fields.emplace_back(text + begin, end - begin);
        if (!found) return fields;
        begin = end + 1;
    }
}
