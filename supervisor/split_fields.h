// Splitting a byte range into the fields between separator bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// k separators give k+1 fields, empty ones included; an empty range gives one empty field.
// Nothing is trimmed or converted.
std::vector<std::string> SplitFields(const uint8_t* bytes, size_t count, uint8_t separator);
