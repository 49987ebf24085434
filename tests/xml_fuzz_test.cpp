// Seeded mutation of XML texts, bounded to a few seconds: the depth-limited parse must agree with
// the library's own parse on every text, and configuration updates must survive any text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "core/dvrcore.h"
#include "documents/xml_store.h"
#include "harness/core_test_access.h"
#include "harness/event_batch.h"

namespace {

const std::vector<std::string> Seeds = {
    "<?xml ?><Corv Delta=\"1\"><Modules><Module><Plugin ID=\"4653056\" LogLevel=\"50\" /></Module></Modules></Corv>",
    "<a><b><c/><!-- <d><e> --><![CDATA[<f><g>]]><h x='<i>' y=\"<j>\">t&amp;&#x41;&#65;</h></b></a>",
    "<!DOCTYPE a [<!ENTITY x \"y\">]><a><?pi z?><b>&#x<c>x;</b><d e=f/></a>",
    "\xef\xbb\xbf<a>\xe2\x82\xac<b>\xc3</b></a>",
    "<a><b><c><d><e><f></f></e></d></c></b></a>",
};
const std::vector<std::string> Pieces = {
    "<",         ">",        "/",  "<a>", "</a>", "<b/>", "<!--",     "-->",
    "<![CDATA[", "]]>",      "\"", "'",   "=",    " ",    "&",        "&#x",
    ";",         "<?xml ?>", "<!", "x",   "\xe2", "\r\n", "<Module>", "<Plugin ID=\"65536\" LogLevel=\"7\"/>"};

std::string Mutate(std::string text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 4) {
            case 0:
                text.insert(at, Pieces[random() % Pieces.size()]);
                break;
            case 1:
                if (!text.empty()) text.erase(at, 1 + random() % 8);
                break;
            case 2:
                if (at < text.size()) text[at] = static_cast<char>(1 + random() % 255);
                break;
            default: {
                // Repeat a slice, which deepens nesting.
                const size_t length = 1 + random() % 12;
                if (at < text.size()) {
                    const std::string slice = text.substr(at, length);
                    for (int k = 0; k < 1 + static_cast<int>(random() % 6); ++k) text.insert(at, slice);
                }
                break;
            }
        }
    }
    return text.size() > 4096 ? text.substr(0, 4096) : text;
}

// Deepest level at which the library identified markup: an element, comment, CDATA section,
// declaration or unknown node. Plain text is not markup. The root element is level 1.
int DeepestMarkup(const TiXmlNode& node, int level) {
    int deepest = 0;
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
        const TiXmlText* text = child->ToText();
        if (!text || text->CDATA()) deepest = std::max(deepest, level);
        deepest = std::max(deepest, DeepestMarkup(*child, level + 1));
    }
    return deepest;
}

bool TimeLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() < deadline;
}

TEST(XmlFuzz, DepthLimitedParseAgreesWithTheLibraryOnMutatedTexts) {
    std::mt19937 random(20240601);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int refusedCount = 0, acceptedCount = 0;
    for (int round = 0; round < 200000 && TimeLeft(deadline); ++round) {
        std::string text = Seeds[random() % Seeds.size()];
        for (int generation = 0; generation < 1 + static_cast<int>(random() % 5); ++generation)
            text = Mutate(text, random);
        const int limit = 1 + static_cast<int>(random() % 6);

        const std::string padded = text + std::string(4, '\0');
        TiXmlDocument library;
        library.Parse(padded.c_str());
        // Markup at level limit + 1 lies inside an element of level limit.
        const bool tooDeep = DeepestMarkup(library, 1) > limit;

        XmlDocument limited;
        limited.SetMaximumParseDepth(limit);
        limited.Parse(text.c_str());
        ASSERT_EQ(limited.ErrorId() == XmlErrorTooDeep, tooDeep) << "limit " << limit << " text: " << text;
        if (!tooDeep) {
            ASSERT_EQ(PrintIndented(limited), PrintIndented(library)) << text;
            ASSERT_EQ(limited.ErrorId(), library.ErrorId()) << text;
            ++acceptedCount;
        } else {
            ++refusedCount;
        }
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(refusedCount, 100);
    EXPECT_GT(acceptedCount, 100);
    std::printf("compared %d accepted and %d refused texts\n", acceptedCount, refusedCount);
}

TEST(XmlFuzz, ConfigurationUpdatesSurviveMutatedTextsAndKeepLevelsInRange) {
    char pattern[] = "/tmp/xml_fuzz_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    char* cwd = getcwd(nullptr, 0);
    const std::string previous = cwd;
    std::free(cwd);
    ASSERT_EQ(chdir(pattern), 0);
    {
        dvrcore core("/opt/corv/bin/dvrcore");
        CoreTestAccess::productVersion(core) = "1";
        std::mt19937 random(77);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int round = 0; round < 100000 && TimeLeft(deadline); ++round) {
            std::string text = Seeds[0];
            for (int generation = 0; generation < 1 + static_cast<int>(random() % 4); ++generation)
                text = Mutate(text, random);
            CoreTestAccess::ApplyConfigurationUpdate(core, text);
            // Raised status events are not needed here.
            EventBatch taken;
            CoreTestAccess::TakeQueuedEvents(core, taken);
            for (auto& event : taken) std::free(event.data);
        }
        for (size_t i = 0; i < LogLevelArraySize; ++i) {
            const int level = CoreTestAccess::logLevel(core)[i].load();
            EXPECT_TRUE(level >= -1 && level <= 100) << i << ": " << level;
        }
        XmlDocument written;
        if (access("core.xml", F_OK) == 0) {
            EXPECT_TRUE(written.LoadFile("core.xml")) << written.ErrorDesc();
        }
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

}  // namespace
