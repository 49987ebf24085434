// The supervisor framing: a byte stream cut into messages at arbitrary points goes through the
// channel's receive area. The first input byte picks the stream:
//   odd:  the rest of the input describes valid packets and the message lengths (4 bytes each:
//         a packet size, a message length), so small inputs make streams of full-size packets
//         and messages far longer than one packet. Every packet must come out whole, in
//         order, with nothing reported bad and nothing left held.
//   even: the rest of the input is the stream itself, cut at lengths drawn from its hash. Every
//         packet handed on must have a valid length and be the stream's bytes at or after the
//         end of the one before; what is held stays below one packet; and while nothing was
//         reported bad, the packets are exactly those a sequential reading of the stream gives.
#include <cstring>

#include "supervisor/framing.h"
#include "tests/fuzz/fuzz_driver.h"

namespace {

std::string Header(uint32_t length, uint32_t type) {
    const uint32_t words[4] = {length, 5u << 20, type, 0};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

uint32_t LengthAt(const uint8_t* bytes) {
    uint32_t length;
    std::memcpy(&length, bytes, sizeof length);
    return length;
}

uint16_t U16At(const uint8_t* bytes) {
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Packets read one after another from the stream's start, as long as each length is valid.
std::vector<std::string> SequentialPackets(const std::string& stream) {
    std::vector<std::string> packets;
    size_t at = 0;
    while (stream.size() - at >= IpcPacketHeaderSize) {
        const uint32_t length = LengthAt(reinterpret_cast<const uint8_t*>(stream.data() + at));
        if (length < IpcPacketHeaderSize || length > IpcPacketMaxSize || stream.size() - at < length) break;
        packets.push_back(stream.substr(at, length));
        at += length;
    }
    return packets;
}

struct Outcome {
    std::vector<std::string> packets;
    size_t bad = 0;
};

// Feeds the messages through one receive area, checking each packet against the stream.
Outcome Feed(const std::string& stream, const std::vector<size_t>& lengths) {
    IpcReceiveArea area;
    Outcome outcome;
    uint64_t received = 0;  // stream bytes received so far
    uint64_t lastEnd = 0;   // stream offset just past the last packet handed on
    size_t at = 0;
    for (size_t length : lengths) {
        const size_t size = std::min(length, stream.size() - at);
        if (size == 0) break;
        uint8_t* room = area.Room(size);
        std::memcpy(room, stream.data() + at, size);
        const uint8_t* bufferStart = room - area.Held();
        const uint64_t bufferOffset = received - area.Held();
        area.Received(
            size,
            [&](const uint8_t* packet) {
                const uint32_t packetLength = LengthAt(packet);
                DVR_FUZZ_CHECK(packetLength >= IpcPacketHeaderSize && packetLength <= IpcPacketMaxSize);
                const uint64_t offset = bufferOffset + static_cast<uint64_t>(packet - bufferStart);
                DVR_FUZZ_CHECK(offset >= lastEnd && offset + packetLength <= received + size);
                DVR_FUZZ_CHECK(std::memcmp(packet, stream.data() + offset, packetLength) == 0);
                lastEnd = offset + packetLength;
                outcome.packets.emplace_back(reinterpret_cast<const char*>(packet), packetLength);
            },
            [&] { ++outcome.bad; });
        received += size;
        at += size;
        DVR_FUZZ_CHECK(area.Held() < IpcPacketMaxSize);
        DVR_FUZZ_CHECK(area.Held() <= received - lastEnd);
    }
    return outcome;
}

void ValidStream(const uint8_t* data, size_t size) {
    std::string stream;
    std::vector<std::string> packets;
    std::vector<size_t> lengths;
    for (size_t at = 0; at + 4 <= size && stream.size() < (1u << 20); at += 4) {
        const uint32_t packetSize =
            IpcPacketHeaderSize + U16At(data + at) % (IpcPacketMaxSize - IpcPacketHeaderSize + 1);
        std::string packet = Header(packetSize, 3);
        packet.resize(packetSize, static_cast<char>(packets.size()));
        stream += packet;
        packets.push_back(std::move(packet));
        lengths.push_back(1 + static_cast<size_t>(U16At(data + at + 2)) * 3);
    }
    // Whatever the lengths did not reach comes as one more message.
    lengths.push_back(stream.size());
    const Outcome outcome = Feed(stream, lengths);
    DVR_FUZZ_CHECK(outcome.bad == 0);
    DVR_FUZZ_CHECK(outcome.packets == packets);
}

void ArbitraryStream(const uint8_t* data, size_t size) {
    const std::string stream(reinterpret_cast<const char*>(data), size);
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    std::vector<size_t> lengths;
    for (size_t total = 0; total < size;) {
        hash = hash * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t draw = hash >> 33;
        // Mostly short messages, so packets straddle them; now and then a long one.
        const size_t length = 1 + (draw % 8 == 0 ? draw % 140000 : draw % 64);
        lengths.push_back(length);
        total += length;
    }
    const Outcome outcome = Feed(stream, lengths);
    if (outcome.bad == 0) DVR_FUZZ_CHECK(outcome.packets == SequentialPackets(stream));
}

}  // namespace

FuzzCorpus DvrFuzzSeeds() {
    using namespace std::string_literals;
    const std::string small = Header(20, 3) + "abcd";
    return {{"\x01\x00\x01\x10\x00"s, "\x01\xff\xff\xff\xff\xf0\xff\x00\x01"s, "\x01\xef\xff\x10\x00\x04\x00\x01\x00"s,
             "\x00"s + small + small + Header(16, 8), "\x00"s + Header(65537, 3) + small,
             "\x00"s + Header(0, 0) + small + Header(15, 3), "\x00"s + small.substr(0, 7) + small.substr(7) + small},
            {small, Header(16, 7), Header(65536, 3), Header(65537, 3), Header(15, 3), Header(0, 0),
             Header(0xffffffffu, 3), "\xff\xff"s}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        ValidStream(data + 1, size - 1);
    else
        ArbitraryStream(data + 1, size - 1);
    return 0;
}
