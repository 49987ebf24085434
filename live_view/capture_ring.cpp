#include "live_view/capture_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

CaptureRing::CaptureRing(int fd, void* map, size_t mapSize, uint64_t capacity)
    : fd_(fd),
      map_(map),
      mapSize_(mapSize),
      capacity_(capacity),
      header_(static_cast<CaptureRingHeader*>(map)),
      data_(static_cast<uint8_t*>(map) + HeaderBytes) {}

CaptureRing::~CaptureRing() {
    munmap(map_, mapSize_);
}

std::unique_ptr<CaptureRing> CaptureRing::Create(size_t capacity, std::string* why) {
    const size_t page = 4096;
    if (capacity < MinCapacity) capacity = MinCapacity;
    if (capacity > MaxCapacity) capacity = MaxCapacity;
    capacity = (capacity + page - 1) / page * page;
    UniqueFd owned(memfd_create("dvrcore-capture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const int fd = owned.get();
    if (!owned) {
        *why = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    const size_t size = HeaderBytes + capacity;
    void* map = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        // Populated now: a page first touched by the dispatch loop would cost it a fault.
        (map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)) == MAP_FAILED) {
        *why = std::string("capture buffer: ") + std::strerror(errno);
        return nullptr;
    }
    auto* header = new (map) CaptureRingHeader{};
    header->magic = CaptureRingHeader::Magic;
    header->formatVersion = dvrcore_capture::FormatVersion;
    header->capacity = capacity;
    return std::unique_ptr<CaptureRing>(new CaptureRing(owned.release(), map, size, capacity));
}

std::unique_ptr<CaptureRing> CaptureRing::Map(int fd, std::string* why) {
    UniqueFd owned(fd);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) < HeaderBytes + MinCapacity ||
        static_cast<uint64_t>(status.st_size) > HeaderBytes + MaxCapacity) {
        *why = "the core's capture buffer has an unexpected size";
        return nullptr;
    }
    // Only a sealed buffer is safe to map: one the other side could shrink would fault on access.
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
        *why = "the core's capture buffer is not sealed";
        return nullptr;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        *why = std::string("mapping the capture buffer: ") + std::strerror(errno);
        return nullptr;
    }
    const auto* header = static_cast<const CaptureRingHeader*>(map);
    if (header->magic != CaptureRingHeader::Magic || header->capacity != size - HeaderBytes) {
        *why = "the core's capture buffer has an unknown layout";
        munmap(map, size);
        return nullptr;
    }
    std::unique_ptr<CaptureRing> ring(new CaptureRing(owned.release(), map, size, size - HeaderBytes));
    ring->consumedLocal_ = ring->header_->consumed.load(std::memory_order_acquire);
    return ring;
}

uint64_t CaptureRing::Room(uint64_t wanted) {
    if (broken_) return 0;
    // The tool's position is a line it writes; looked at only when the last look leaves too little
    // room, not on every record.
    if (capacity_ - (writtenLocal_ - consumedSeen_) >= wanted) return capacity_ - (writtenLocal_ - consumedSeen_);
    const uint64_t consumed = header_->consumed.load(std::memory_order_acquire);
    if (consumed > writtenLocal_ || writtenLocal_ - consumed > capacity_ || consumed < consumedSeen_) {
        broken_ = true;
        return 0;
    }
    consumedSeen_ = consumed;
    return capacity_ - (writtenLocal_ - consumed);
}

void CaptureRing::Put(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size, capacity_ - offset_));
        std::memcpy(data_ + offset_, bytes, part);
        bytes += part;
        size -= part;
        cursor_ += part;
        offset_ += part;
        if (offset_ == capacity_) offset_ = 0;
    }
}

bool CaptureRing::Append(const std::string& record) {
    if (Room(record.size()) < record.size()) return false;
    Begin();
    Put(record.data(), record.size());
    Commit();
    return true;
}

void CaptureRing::CopyOut(uint64_t at, void* to, size_t size) const {
    auto* out = static_cast<uint8_t*>(to);
    while (size > 0) {
        const uint64_t from = at % capacity_;
        const size_t part = static_cast<size_t>(std::min<uint64_t>(size, capacity_ - from));
        std::memcpy(out, data_ + from, part);
        out += part;
        size -= part;
        at += part;
    }
}

int CaptureRing::Take(std::string* out, std::string* why) {
    const uint64_t written = header_->written.load(std::memory_order_acquire);
    if (written < consumedLocal_ || written - consumedLocal_ > capacity_) {
        *why = "the core's capture buffer positions do not add up";
        return -1;
    }
    const uint64_t available = written - consumedLocal_;
    if (available == 0) return 0;
    uint32_t size = 0;
    if (available < sizeof size) {
        *why = "the core's capture buffer ends inside a record's size";
        return -1;
    }
    CopyOut(consumedLocal_, &size, sizeof size);
    if (size < sizeof(dvrcore_capture::RecordHeader) || size > available || size > dvrcore_capture::MaxRecordSize) {
        *why = "the core's capture buffer holds a record of impossible size " + std::to_string(size);
        return -1;
    }
    out->resize(size);
    CopyOut(consumedLocal_, &(*out)[0], size);
    consumedLocal_ += size;
    header_->consumed.store(consumedLocal_, std::memory_order_release);
    return 1;
}

namespace {

constexpr char CaptureMarker = 'C';

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool SendCaptureDescriptor(int socket, int fd) {
    DescriptorMessage m;
    m.byte = CaptureMarker;
    cmsghdr* header = CMSG_FIRSTHDR(&m.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        const ssize_t sent = sendmsg(socket, &m.message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == 1) return true;
        if (sent < 0 && errno == EINTR) continue;
        if (sent >= 0) errno = EAGAIN;
        return false;
    }
}

int ReceiveCaptureDescriptor(int socket, char* first) {
    DescriptorMessage m;
    ssize_t got;
    while ((got = recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    *first = got == 1 ? m.byte : '\0';
    UniqueFd fd;
    for (cmsghdr* header = CMSG_FIRSTHDR(&m.message); header; header = CMSG_NXTHDR(&m.message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header), sizeof received);
            fd.reset(received);
        }
    }
    if (got == 1 && m.byte == CaptureMarker && fd) return fd.release();
    return -1;
}
