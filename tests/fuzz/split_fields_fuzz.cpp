// The identity packet's fields: the first byte picks the separator (0, as the identity uses, for
// most inputs), the rest is split. Joining the fields with the separator must give the bytes back,
// no field may hold the separator, and there is one field more than there are separators.
#include <algorithm>

#include "supervisor/split_fields.h"
#include "tests/fuzz/fuzz_driver.h"

FuzzCorpus DvrFuzzSeeds() {
    using namespace std::string_literals;
    return {{""s, "\0"s, "\0\0"s,
             "\0dvrsupervisor\0"
             "1.2.3\0Background:true"s,
             "\x01,a,,b,"s, "\0\0\0\0\0\0\0\0x"s},
            {"\0"s, "Background:true"s, ","s, "\xff"s}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t separator = 0;
    if (size > 0 && data[0] != 0) separator = data[0] & 1 ? data[0] : 0;
    const uint8_t* bytes = size > 0 ? data + 1 : data;
    const size_t count = size > 0 ? size - 1 : 0;

    const std::vector<std::string> fields = SplitFields(bytes, count, separator);
    const size_t separators = static_cast<size_t>(std::count(bytes, bytes + count, separator));
    DVR_FUZZ_CHECK(fields.size() == separators + 1);
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        DVR_FUZZ_CHECK(fields[i].find(static_cast<char>(separator)) == std::string::npos);
        if (i > 0) joined += static_cast<char>(separator);
        joined += fields[i];
    }
    DVR_FUZZ_CHECK(joined == std::string(reinterpret_cast<const char*>(bytes), count));
    return 0;
}
