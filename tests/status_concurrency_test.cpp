// Status rewrites on one thread while the plugin list is reordered, as closing does, and the
// identity strings are replaced on others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/dvrcore.h"
#include "documents/xml_store.h"
#include "harness/core_test_access.h"
#include "harness/event_batch.h"

namespace {

TEST(StatusConcurrency, RewritesReadAConsistentPluginListWhileClosingReordersIt) {
    char pattern[] = "/tmp/status_concurrency_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char* cwd = getcwd(nullptr, 0);
    const std::string previous = cwd;
    std::free(cwd);
    ASSERT_EQ(chdir(pattern), 0);
    {
        dvrcore core("/opt/corv/bin/dvrcore");
        CoreTestAccess::productVersion(core) = "1";
        for (unsigned i = 1; i <= 20; ++i) {
            PLUGININFO plugin;
            plugin.loadOut.pluginId = uint64_t{i} << 16;
            plugin.filename = "p" + std::to_string(i) + ".so";
            CoreTestAccess::plugins(core).push_back(std::move(plugin));
        }
        std::atomic<bool> done{false};
        std::thread closing([&] {
            while (!done.load()) {
                std::lock_guard<SharedMutex> lock(CoreTestAccess::pluginsMutex(core));
                std::reverse(CoreTestAccess::plugins(core).begin(), CoreTestAccess::plugins(core).end());
            }
        });
        std::thread identity([&] {
            for (int i = 0; !done.load(); ++i) {
                std::lock_guard<std::mutex> lock(CoreTestAccess::queueMutex(core));
                CoreTestAccess::supervisorVersion(core) = "v" + std::to_string(i);
                CoreTestAccess::supervisorFileName(core) = "corvantd" + std::to_string(i);
            }
        });
        for (int round = 0; round < 200; ++round) {
            CoreTestAccess::WriteStatusDocuments(core);
            EventBatch taken;
            CoreTestAccess::TakeQueuedEvents(core, taken);
            for (auto& event : taken) std::free(event.data);
        }
        done.store(true);
        closing.join();
        identity.join();

        XmlDocument written;
        ASSERT_TRUE(written.LoadFile("core.xml"));
        int plugins = 0;
        const TiXmlElement* module = TiXmlHandle(&written)
                                         .FirstChildElement()
                                         .FirstChildElement("Modules")
                                         .FirstChildElement("Module")
                                         .ToElement();
        ASSERT_NE(module, nullptr);
        for (const TiXmlElement* p = module->FirstChildElement("Plugin"); p; p = p->NextSiblingElement("Plugin"))
            ++plugins;
        EXPECT_EQ(plugins, 21);
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
