#include <string>

#include "harness/daemon.h"

std::string TestPluginPath(const std::string& built) { return std::string(DVR_TEST_PLUGIN_DIR) + "/" + built + ".so"; }

std::string TestHelperPath(const std::string& name) { return std::string(DVR_TEST_HELPER_DIR) + "/" + name; }

size_t CountOf(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}
