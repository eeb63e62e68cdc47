// Counts heap allocations made anywhere in the process while exchanges run.
#include <atomic>
#include <cstdlib>
#include <new>

#include "spine_fixture.h"

namespace {
// Per thread: the scripted unit's own threads allocate for their records and do not count.
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; the warning only sees the standard names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace brvx::test {
namespace {

using AllocationTest = SpineTest;

TEST_F(AllocationTest, ExchangesAllocateNothing) {
    openUnit(8).respond([](const RecordedExchange& exchange) {
        Reply reply;
        reply.dataIn.assign(exchange.dataLength(), 1);
        return reply;
    });
    std::uint8_t data[256];
    counting = true;
    long failures = 0;
    for (int i = 0; i < 1000; ++i) {
        lib::Command block = lib::MakeCommand(i % 2 ? lib::OP_READ_ECHO : lib::OP_WRITE_ECHO);
        block.flags = i % 2 ? lib::kFlagDataFromUnit : 0;
        block.dataLength = sizeof data;
        lib::StatusBlock status;
        if (!lib::RunCommand(8, block, data, &status)) ++failures;
    }
    counting = false;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace brvx::test
