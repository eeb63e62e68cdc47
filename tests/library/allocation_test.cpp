// Counts heap allocations made anywhere in the process while exchanges run.
#include "allocation_counter.h"
#include "scripted_unit_fixture.h"

namespace brvx::test {
namespace {

using AllocationTest = ScriptedUnitTest;

TEST_F(AllocationTest, ExchangesAllocateNothing) {
    openUnit(8).respond([](const RecordedExchange& exchange) {
        Reply reply;
        reply.dataIn.assign(exchange.dataLength(), 1);
        return reply;
    });
    std::uint8_t data[256];
    long failures = 0;
    // Counted on this thread only: the scripted unit's own threads allocate for their records.
    long allocations = countAllocations([&] {
        for (int i = 0; i < 1000; ++i) {
            lib::Command block = lib::MakeCommand(i % 2 ? lib::OP_READ_ECHO : lib::OP_WRITE_ECHO);
            block.flags = i % 2 ? lib::kFlagDataFromUnit : 0;
            block.dataLength = sizeof data;
            lib::StatusBlock status;
            if (!lib::RunCommand(8, block, data, &status)) ++failures;
        }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace brvx::test
