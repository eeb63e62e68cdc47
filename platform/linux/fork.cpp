#include "brevonix/platform/fork.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace brvx::platform {
namespace {

// A fixed table: registration must not allocate in the middle of a fork, and only a handful of
// modules ever register.
constexpr std::size_t kMaxHandlers = 8;

struct ForkRegistry {
    std::mutex mutex;
    std::array<ForkHandlers, kMaxHandlers> handlers{};
    std::size_t count = 0;
    std::atomic<std::uint32_t> generation{0};

    ForkRegistry() { pthread_atfork(&prepareAll, &parentAll, &childAll); }

    static void prepareAll();
    static void parentAll();
    static void childAll();
};

ForkRegistry& TheForkRegistry() {
    static ForkRegistry instance;
    return instance;
}

bool SameHandlers(const ForkHandlers& a, const ForkHandlers& b) {
    return a.prepare == b.prepare && a.parent == b.parent && a.child == b.child;
}

// The registry's mutex is held from prepare to parent/child, so the table cannot change under a
// fork and the child inherits it unlocked by its own thread.
void ForkRegistry::prepareAll() {
    ForkRegistry& self = TheForkRegistry();
    self.mutex.lock();
    for (std::size_t i = self.count; i-- > 0;)
        if (self.handlers[i].prepare) self.handlers[i].prepare();
}

void ForkRegistry::parentAll() {
    ForkRegistry& self = TheForkRegistry();
    for (std::size_t i = 0; i < self.count; ++i)
        if (self.handlers[i].parent) self.handlers[i].parent();
    self.mutex.unlock();
}

void ForkRegistry::childAll() {
    ForkRegistry& self = TheForkRegistry();
    self.generation.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < self.count; ++i)
        if (self.handlers[i].child) self.handlers[i].child();
    self.mutex.unlock();
}

}  // namespace

void WaitForForkHandlers() {
    std::lock_guard wait(TheForkRegistry().mutex);
}

void AddForkHandlers(const ForkHandlers& handlers) {
    ForkRegistry& self = TheForkRegistry();
    std::lock_guard lock(self.mutex);
    if (self.count < kMaxHandlers) self.handlers[self.count++] = handlers;
}

void RemoveForkHandlers(const ForkHandlers& handlers) {
    ForkRegistry& self = TheForkRegistry();
    std::lock_guard lock(self.mutex);
    auto end = self.handlers.begin() + static_cast<std::ptrdiff_t>(self.count);
    auto found = std::find_if(self.handlers.begin(), end,
                              [&](const ForkHandlers& h) { return SameHandlers(h, handlers); });
    if (found == end) return;
    std::move(found + 1, end, found);
    --self.count;
}

std::uint32_t ForkGeneration() {
    return TheForkRegistry().generation.load(std::memory_order_relaxed);
}

}  // namespace brvx::platform
