// LogMessage and QueryLogLevel against a callback that records what reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/log.h"

namespace {

// Each callback call appends one entry, so the tests read the traffic by position: index 0 is the
// level query, index 1 the message if one was sent. The text is copied during the call, so later
// checks don't have to follow the data pointer kept in the record copy.
struct Received {
    _EventParmsIn record;
    std::string text;  // the bytes at data, length of them
};

std::vector<Received> received;
// What the callback answers to a level query. Like the received list it outlives a test, so a test
// sets it before logging.
int32_t answeredThreshold = -1;

int32_t RecordingCallback(_EventParmsIn* in, _EventParmsOut* out) {
    Received entry{*in, {}};
    // The query has null data and length 0, so its text stays empty. A message's length counts the
    // terminating NUL, which the text therefore keeps.
    if (in->data && in->length > 0) entry.text.assign(static_cast<const char*>(in->data), in->length);
    received.push_back(entry);
    // A message record leaves the out structure untouched; only the query is answered.
    if (in->classBits == ClassLevelQuery) out->result = answeredThreshold;
    return 0;
}

bool IsZero(const void* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (static_cast<const uint8_t*>(bytes)[i]) return false;
    return true;
}

TEST(LogMessage, QueryAndMessageRecordsCarryExactlyTheirFields) {
    received.clear();
    answeredThreshold = -1;
    LogMessage(0x30000, RecordingCallback, -1, "value %d", 7);
    ASSERT_EQ(received.size(), 2u);

    const _EventParmsIn& query = received[0].record;
    EXPECT_EQ(query.recordSize, 224u);
    EXPECT_EQ(query.version, 1u);
    EXPECT_EQ(query.length, 0);
    EXPECT_EQ(query.data, nullptr);
    EXPECT_EQ(query.sourceId, 0x30000u);
    EXPECT_EQ(query.kind, KindLog);
    EXPECT_EQ(query.classBits, ClassLevelQuery);
    EXPECT_EQ(query.level, 0u);
    EXPECT_TRUE(IsZero(&query.key, sizeof query.key));
    EXPECT_TRUE(IsZero(query.reserved0, sizeof query.reserved0));
    EXPECT_TRUE(IsZero(query.passThrough0, sizeof query.passThrough0));
    EXPECT_TRUE(IsZero(query.passThrough1, sizeof query.passThrough1));

    const _EventParmsIn& message = received[1].record;
    EXPECT_EQ(message.recordSize, 224u);
    EXPECT_EQ(message.version, 1u);
    EXPECT_EQ(message.length, 8);
    // "value 7" is 7 characters plus the NUL. The explicit count of 8 keeps that NUL in the
    // expected string; without it the constructor would stop at 7 and the comparison would fail.
    EXPECT_EQ(received[1].text, std::string("value 7", 8));
    EXPECT_EQ(message.sourceId, 0x30000u);
    EXPECT_EQ(message.key, 0u);
    EXPECT_EQ(message.kind, KindLog);
    EXPECT_EQ(message.classBits, 0x1000002u);
    EXPECT_EQ(message.level, 0xffffffffu) << "level is stored zero-extended from 32 bits";
    EXPECT_TRUE(IsZero(message.reserved0, sizeof message.reserved0));
    EXPECT_TRUE(IsZero(message.passThrough0, sizeof message.passThrough0));
    EXPECT_TRUE(IsZero(message.passThrough1, sizeof message.passThrough1));
}

TEST(LogMessage, QueryAnswersWhatTheCallbackSays) {
    for (int32_t threshold : {-1, 0, 50, 100}) {
        received.clear();
        answeredThreshold = threshold;
        EXPECT_EQ(QueryLogLevel(CoreId, RecordingCallback), threshold);
        // Asking for the level sends the query alone, with no message after it.
        EXPECT_EQ(received.size(), 1u);
    }
}

struct ThresholdCase {
    int32_t threshold;
    int32_t level;
    bool sent;
};

// A message goes out when its level reaches the threshold: at 50, level 49 stops after the query
// and level 50 is sent. The answer -1 lets even level -5 through, so it does not act as an
// ordinary lower bound.
TEST(LogMessage, MessageBelowTheThresholdIsNeverSent) {
    const ThresholdCase cases[] = {
        {-1, 0, true}, {-1, -5, true},  {0, 0, true},     {50, 0, false},    {50, 25, false},
        {50, 49, false}, {50, 50, true}, {50, 100, true}, {100, 99, false}, {100, 100, true},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.threshold) + " " + std::to_string(c.level));
        received.clear();
        answeredThreshold = c.threshold;
        LogMessage(CoreId, RecordingCallback, c.level, "%s", "text");
        // The query always comes first; a dropped message stops there, before any formatting.
        ASSERT_GE(received.size(), 1u);
        EXPECT_EQ(received[0].record.classBits, ClassLevelQuery);
        EXPECT_EQ(received.size(), c.sent ? 2u : 1u);
    }
}

struct LengthCase {
    int32_t level;
    size_t characters;
    int32_t length;      // length field of the message event
    size_t textLength;   // characters that arrive
};

// Away from level 0 a message is capped at 512 bytes with its NUL, so 600 characters at level 25
// arrive as 511 with length 512. At level 0 the same text arrives whole with length 601.
TEST(LogMessage, LongMessagesAreWholeAtLevelZeroAndCutElsewhere) {
    const LengthCase cases[] = {
        {0, 511, 512, 511},   {25, 511, 512, 511},  {0, 512, 513, 512},   {25, 512, 512, 511},
        {25, 600, 512, 511},  {0, 600, 601, 600},   {100, 5000, 512, 511}, {0, 100000, 100001, 100000},
        {0, 1, 2, 1},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.characters));
        received.clear();
        answeredThreshold = -1;
        std::string text;
        // The cycling alphabet makes neighbouring characters differ, so a shifted text fails the
        // comparison, which a single repeated letter would hide.
        for (size_t i = 0; i < c.characters; ++i) text += static_cast<char>('a' + i % 26);
        LogMessage(CoreId, RecordingCallback, c.level, "%s", text.c_str());
        // The assertion ends the test here if no message came, before index 1 is read.
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[1].record.length, c.length);
        EXPECT_EQ(received[1].text, text.substr(0, c.textLength) + '\0');
    }
}

TEST(LogMessage, NothingIsSentWithoutCallbackOrText) {
    LogMessage(CoreId, nullptr, 100, "never %s", "sent");
    received.clear();
    answeredThreshold = -1;
    // With the threshold at -1, level 25 would pass, so the empty text is what stops the message.
    LogMessage(CoreId, RecordingCallback, 25, "%s", "");
    EXPECT_EQ(received.size(), 1u) << "an empty text is discarded after the query";
}

}  // namespace
