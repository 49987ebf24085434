// What one monitor line costs to write, in-process: the records a busy monitor sees (events
// delivered to three plugins, log messages, packets), named from a core of 16 plugins, as text
// and as JSON, the way a monitor's feed writes them (the names read once per batch of 256).
// Figures are printed, never judged.
// Usage: tap_line_bench [records]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "live_view/answers.h"
#include "tests/harness/core_test_access.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<TapRecord> Records() {
    std::vector<TapRecord> records;
    for (unsigned i = 0; i < 256; ++i) {
        TapRecord record;
        record.wallNs = 1700000000123456789 + i * 1000000;
        record.sourceId = (0x20u + i % 16) << 16;
        record.kind = 64;
        record.classBits = 0x10;
        if (i % 4 == 3) {
            record.type = i % 8 == 3 ? TapType::PacketIn : TapType::PacketOut;
            record.packetTarget = (0x20u + i % 16) << 20;
            record.packetType = 7;
            record.length = 200;
        } else if (i % 4 == 2) {
            const std::string text = "camera 4 motion started at zone " + std::to_string(i);
            record.type = TapType::Log;
            record.level = 30;
            record.length = static_cast<int64_t>(text.size() + 1);
            record.SetPreview(text.c_str(), record.length);
        } else {
            const unsigned char frame[40] = {0x00, 0x00, 0x01, 0xb3, static_cast<unsigned char>(i)};
            record.type = TapType::Event;
            record.length = 40000;
            record.SetPreview(frame, sizeof frame);
            record.deliveredCount = 3;
            for (int d = 0; d < 3; ++d) record.delivered[d] = static_cast<uint16_t>(0x20 + (i + d) % 16);
        }
        records.push_back(record);
    }
    return records;
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::max(256L, std::atol(argv[1])) : 400000;
    dvrcore core("/tmp/dvrcore-bench/bin/dvrcore");
    for (unsigned i = 0; i < 16; ++i) {
        PLUGININFO plugin;
        plugin.loadOut.pluginId = (0x20u + i) << 16;
        plugin.filename = "plugin" + std::to_string(i) + ".so";
        CoreTestAccess::SetPluginName(core, plugin.loadOut.pluginId, "plugin-" + std::to_string(i));
        CoreTestAccess::plugins(core).push_back(std::move(plugin));
    }
    const std::vector<TapRecord> records = Records();
    const std::unique_ptr<CoreView> view = ViewOf(core);
    size_t bytes = 0;
    for (int round = 0; round < 3; ++round) {
        for (const bool json : {false, true}) {
            const auto start = Clock::now();
            for (long done = 0; done < total; done += static_cast<long>(records.size())) {
                const TapNames names(*view);
                EitherReply line(json);
                std::string lines;
                for (const TapRecord& record : records) {
                    Answers::TapLine(record, names, *line);
                    line->MoveTo(lines);
                    lines += '\n';
                }
                bytes += lines.size();
            }
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / total;
            std::printf("round %d: %s monitor line: %.0f ns per line\n", round, json ? "JSON" : "text", ns);
        }
    }
    return bytes == 0;
}
