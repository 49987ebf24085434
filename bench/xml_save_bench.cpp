// What a status save costs: SaveFileAtomic (pending file synced before the swap, directory after
// it) against the same steps without the two syncs, and the parse of the saved file.
// Usage: xml_save_bench [directory] [saves]; the directory should be on the recorder's disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents/xml_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nodes are filled before they are inserted because InsertEndChild stores a copy: an attribute or
// child added to the local element afterwards would not reach the document.
XmlDocument StatusLike(int plugins) {
    XmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    TiXmlElement root("Corv");
    root.SetAttribute("Delta", 0);
    TiXmlElement modules("Modules");
    TiXmlElement module("Module");
    for (int i = 0; i < plugins; ++i) {
        TiXmlElement plugin("Plugin");
        // The first plugin gets 1 << 16 = 65536, the fortieth 40 << 16 = 2621440, so no ID is 0.
        plugin.SetAttribute("ID", (i + 1) << 16);
        plugin.SetAttribute("Filename", "plugin" + std::to_string(i) + ".so");
        plugin.SetAttribute("Opened", 1);
        plugin.SetAttribute("LogLevel", 25);
        module.InsertEndChild(plugin);
    }
    modules.InsertEndChild(module);
    root.InsertEndChild(modules);
    document.InsertEndChild(root);
    return document;
}

// The swap as it would be without any request for stable storage.
bool SaveWithoutSync(const TiXmlDocument& document, const std::string& path) {
    const std::string text = PrintIndented(document);
    const std::string pending = path + ".pending", backup = path + ".bak";
    FILE* stream = std::fopen(pending.c_str(), "wb");
    if (!stream) return false;
    // The result is kept rather than returned at once, so that the stream is closed after a short
    // write too. fclose writes out what is still buffered, so its failure counts as a failed save.
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fclose(stream) != 0 || !written) return false;
    std::remove(backup.c_str());
    // Results are ignored here and for the backup's removal: on a first save neither file exists.
    // Until the next rename succeeds nothing is at path, and the previous content is only in the
    // backup.
    std::rename(path.c_str(), backup.c_str());
    if (std::rename(pending.c_str(), path.c_str()) != 0) return false;
    std::remove(backup.c_str());
    return true;
}

// All in microseconds.
struct Figures {
    double median;
    double p90;
    double max;
};

// Needs saves of at least 1: with no samples the indexing and back() below would read an empty
// vector. One failed save ends the whole process, so the figures cover successful calls only.
template <typename Save>
Figures Measure(int saves, Save save) {
    std::vector<double> microseconds;
    for (int i = 0; i < saves; ++i) {
        const auto before = Clock::now();
        if (!save()) {
            std::fprintf(stderr, "save failed\n");
            std::exit(1);
        }
        microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    std::sort(microseconds.begin(), microseconds.end());
    // With 200 sorted samples these are indexes 100, 180 and 199; with a single sample all three
    // figures are that sample.
    return {microseconds[microseconds.size() / 2], microseconds[microseconds.size() * 9 / 10], microseconds.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = argc > 1 ? argv[1] : ".";
    // atoi gives 0 for text that is not a number, which max raises to 1.
    const int saves = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const std::string path = directory + "/xml_save_bench.xml";
    for (int plugins : {3, 40}) {
        const XmlDocument document = StatusLike(plugins);
        const size_t bytes = PrintIndented(document).size();
        const Figures durable = Measure(saves, [&] { return SaveFileAtomic(document, path, nullptr); });
        const Figures plain = Measure(saves, [&] { return SaveWithoutSync(document, path); });
        // Runs last because it reads the file the saves left at path. Each pass parses into a new
        // document, whose destruction is timed as well.
        const Figures load = Measure(saves, [&] {
            XmlDocument loaded;
            return LoadFileWithBackup(loaded, path);
        });
        std::printf("%2d plugins, %5zu bytes: synced save median %8.1f us p90 %8.1f us max %8.1f us\n", plugins, bytes,
                    durable.median, durable.p90, durable.max);
        std::printf("%2d plugins, %5zu bytes: unsynced     median %8.1f us p90 %8.1f us max %8.1f us\n", plugins,
                    bytes, plain.median, plain.p90, plain.max);
        std::printf("%2d plugins, %5zu bytes: sync cost per save (median difference) %8.1f us\n", plugins, bytes,
                    durable.median - plain.median);
        std::printf("%2d plugins, %5zu bytes: load with backup median %8.1f us\n", plugins, bytes, load.median);
    }
    std::remove(path.c_str());
    return 0;
}
