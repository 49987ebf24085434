#include "core/thread_role.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

ThreadRecord threadRecords[MaxThreadRecords];
ThreadRecord scratchThreadRecord;
thread_local ThreadRecord* currentThreadRecord __attribute__((tls_model("initial-exec"))) = &scratchThreadRecord;

namespace {

std::atomic<uint64_t> callNumbers{1};

// Room for the handler's frames and the unwinder's; the page below it is left unmapped, so an
// overflow of the handler itself faults instead of running into other memory.
constexpr size_t AltStackBytes = 128 * 1024;

}  // namespace

uint64_t NextCallNumber() {
    return callNumbers.fetch_add(1, std::memory_order_relaxed);
}

AltSignalStack::AltSignalStack() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = AltStackBytes + page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;  // the thread goes on; only an overflow goes unreported
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = AltStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size);
        return;
    }
    mapping_ = mapping;
    size_ = size;
}

AltSignalStack::~AltSignalStack() {
    if (!mapping_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping_, size_);
}

ThreadRoleScope::ThreadRoleScope(ThreadRole role, unsigned pluginIndex, uint64_t key) {
    previous_ = currentThreadRecord;
    for (ThreadRecord& record : threadRecords) {
        uint32_t generation = record.generation.load(std::memory_order_relaxed);
        if (generation % 2 != 0) continue;
        if (!record.generation.compare_exchange_strong(generation, generation + 1, std::memory_order_acq_rel))
            continue;
        record.call.store(0, std::memory_order_relaxed);
        record.eventNumber.store(0, std::memory_order_relaxed);
        record.key.store(0, std::memory_order_relaxed);
        record.role.store(static_cast<uint8_t>(role), std::memory_order_relaxed);
        record.rolePlugin.store(static_cast<uint16_t>(pluginIndex), std::memory_order_relaxed);
        record.roleKey.store(key, std::memory_order_relaxed);
        record.tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
        record_ = &record;
        currentThreadRecord = &record;
        return;
    }
}

ThreadRoleScope::~ThreadRoleScope() {
    currentThreadRecord = previous_;
    if (!record_) return;
    record_->call.store(0, std::memory_order_relaxed);
    record_->generation.fetch_add(1, std::memory_order_acq_rel);
}
