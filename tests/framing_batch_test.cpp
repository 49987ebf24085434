// A batch of messages handed to the receive area at once cuts exactly the packets, and reports
// exactly the bad headers, that the same messages received one at a time would.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "supervisor/framing.h"

namespace {

// The packet at p, header first, as bytes.
std::string PacketAt(const uint8_t* p) {
    uint32_t length;
    std::memcpy(&length, p, sizeof length);
    return std::string(reinterpret_cast<const char*>(p), length);
}

struct Cut {
    std::vector<std::string> packets;
    int bad = 0;
};

// A stream of packets with a bad header now and then, in messages of at most maxMessage bytes.
std::vector<std::string> Messages(std::mt19937& random, uint64_t maxMessage) {
    std::string stream;
    for (int packet = 0; packet < 300; ++packet) {
        uint32_t length = 16 + random() % 2000;
        const bool bad = random() % 40 == 0;
        std::string bytes(length, static_cast<char>('a' + packet % 26));
        const uint32_t header = bad ? (random() % 2 ? 15 : 65537) : length;
        std::memcpy(&bytes[0], &header, sizeof header);
        stream += bytes;
    }
    std::vector<std::string> messages;
    for (size_t at = 0; at < stream.size();) {
        const size_t length = 1 + random() % maxMessage;
        messages.push_back(stream.substr(at, length));
        at += length;
    }
    return messages;
}

TEST(FramingBatches, ABatchCutsWhatSingleReceivesWould) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const uint64_t slot = uint64_t{256} << (random() % 6);
        SCOPED_TRACE("seed " + std::to_string(seed) + " slot " + std::to_string(slot));
        const std::vector<std::string> messages = Messages(random, slot);

        auto single = std::make_unique<IpcReceiveArea>();
        Cut one;
        for (const std::string& message : messages) {
            std::memcpy(single->Room(message.size()), message.data(), message.size());
            single->Received(
                message.size(), [&](const uint8_t* p) { one.packets.push_back(PacketAt(p)); }, [&] { ++one.bad; });
        }

        auto batched = std::make_unique<IpcReceiveArea>();
        Cut many;
        for (size_t next = 0; next < messages.size();) {
            const size_t room = static_cast<size_t>(std::min<uint64_t>(16, batched->Free() / slot));
            ASSERT_GE(room, 1u);
            const size_t count = std::min<size_t>(1 + random() % room, messages.size() - next);
            uint64_t lengths[16];
            for (size_t i = 0; i < count; ++i) {
                const std::string& message = messages[next + i];
                std::memcpy(batched->Slot(i, slot), message.data(), message.size());
                lengths[i] = message.size();
            }
            batched->ReceivedBatch(
                lengths, count, slot, [&](const uint8_t* p) { many.packets.push_back(PacketAt(p)); },
                [&] { ++many.bad; });
            next += count;
        }
        EXPECT_EQ(many.bad, one.bad);
        ASSERT_EQ(many.packets.size(), one.packets.size());
        for (size_t i = 0; i < one.packets.size(); ++i) ASSERT_EQ(many.packets[i], one.packets[i]) << "packet " << i;
        EXPECT_EQ(batched->Held(), single->Held());
    }
}

// However long a message, its packets come out as the stream had them, the one it ends inside is
// completed by the next message, and the area takes messages as before afterwards.
TEST(FramingLongMessages, EveryPacketOfAMessageOfAnyLengthComesOutWholeAndInOrder) {
    for (const uint64_t length : {uint64_t{200000}, uint64_t{1000000}, IpcReceiveFixedSize + 100000}) {
        SCOPED_TRACE("message of " + std::to_string(length) + " bytes");
        std::string stream;
        std::vector<std::string> packets;
        for (uint32_t seq = 0; stream.size() < length + 100000; ++seq) {
            const uint32_t size = seq % 3 == 2 ? 40 : 60000;
            std::string packet(size, static_cast<char>('a' + seq % 26));
            std::memcpy(&packet[0], &size, sizeof size);
            std::memcpy(&packet[4], &seq, sizeof seq);
            packets.push_back(packet);
            stream += packet;
        }
        const std::vector<std::string> messages = {stream.substr(0, length), stream.substr(length, 70000),
                                                   stream.substr(length + 70000)};
        auto area = std::make_unique<IpcReceiveArea>();
        std::vector<std::string> out;
        int bad = 0;
        for (const std::string& message : messages) {
            std::memcpy(area->Room(message.size()), message.data(), message.size());
            area->Received(
                message.size(), [&](const uint8_t* p) { out.push_back(PacketAt(p)); }, [&] { ++bad; });
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(area->Held(), 0u);
        ASSERT_EQ(out.size(), packets.size());
        for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(out[i], packets[i]) << "packet " << i;
    }
}

}  // namespace
