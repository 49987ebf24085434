// Prints what the one escaping rule and the JSON string writer cost, in MB of input a second, for
// plain text and for hostile text, and what one opt-in standard-error line costs the raising
// thread (standard error on /dev/null), short and at 20,000 bytes.
// Usage: text_escape_bench [scale]   (scale multiplies the iteration counts; default 1)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_timing.h"
#include "common/json_writer.h"
#include "common/text_escape.h"
#include "core/dvrcore.h"
#include "tests/harness/core_test_access.h"

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
    std::string plain;
    while (plain.size() < 4096) plain += "plugin archiver wrote segment 1234 of camera 7, ";
    plain.resize(4096);
    std::string utf8;
    while (utf8.size() < 4096) utf8 += "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93 ";
    std::string hostile;
    while (hostile.size() < 4096) hostile += "\x1b[31m\xc2\x9b\xc0\xaf\xed\xa0\x80\n\\";
    hostile.resize(4096);

    std::printf("%-34s %10s %10s\n", "4 KiB of", "text MB/s", "JSON MB/s");
    for (const auto& [name, input] : {std::pair<const char*, const std::string&>{"printable ASCII", plain},
                                      {"printable UTF-8", utf8},
                                      {"controls, C1, overlong, surrogate", hostile}}) {
        const double textNs = NanosecondsPerCall(2000 * scale, [&](long) { KeepValue(TerminalText(input)); });
        const double jsonNs = NanosecondsPerCall(2000 * scale, [&](long) { KeepValue(JsonString(input)); });
        std::printf("%-34s %10.0f %10.0f\n", name, input.size() * 1e3 / textNs, input.size() * 1e3 / jsonNs);
    }

    // The standard-error line as the core writes it, to /dev/null so that the figure is the core's.
    setenv("DVRCORE_LOG_STDERR", "1", 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDERR_FILENO) < 0) return 1;
    dvrcore core("/tmp/dvrcore-bench/bin/dvrcore");
    const std::string longText(20000, 'w');
    const double shortNs = NanosecondsPerCall(
        20000 * scale, [&](long) { CoreTestAccess::PrintLog(core, CoreId, 50, "bad ipc packet length"); });
    const double longNs =
        NanosecondsPerCall(500 * scale, [&](long) { CoreTestAccess::PrintLog(core, CoreId, 50, longText.c_str()); });
    const double hostileNs =
        NanosecondsPerCall(2000 * scale, [&](long) { CoreTestAccess::PrintLog(core, CoreId, 50, hostile.c_str()); });
    std::printf("standard-error line, 21 bytes:            %8.0f ns\n", shortNs);
    std::printf("standard-error line, 20,000 bytes:        %8.0f ns\n", longNs);
    std::printf("standard-error line, 4 KiB hostile:       %8.0f ns\n", hostileNs);
    return 0;
}
