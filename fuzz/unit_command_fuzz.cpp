// Arbitrary bytes as the stream of messages a client sends to a unit: the driver parses each
// 24-byte message as a command block and carries out what it accepts, within its data limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brevonix/protocol/blocks.h"
#include "unit_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brvx::sim::ManualClock clock;
    brvx::sim::UnitModel unit(3, clock);
    std::size_t offset = 0;
    while (offset + brvx::protocol::kBlockSize <= size) {
        auto command = brvx::protocol::ParseCommand(data + offset, brvx::protocol::kBlockSize);
        offset += brvx::protocol::kBlockSize;
        if (!command) continue;
        // Keep data phases small, as the server's limits would for a real client.
        command->dataLength %= 4096;
        bool fromUnit = command->dataFromUnit();
        std::size_t take = fromUnit ? 0 : std::min<std::size_t>(command->dataLength, size - offset);
        std::vector<std::uint8_t> out(data + offset, data + offset + take);
        offset += take;
        if (!fromUnit) command->dataLength = static_cast<std::uint32_t>(take);
        std::vector<std::uint8_t> in(fromUnit ? command->dataLength : 0);
        unit.execute(*command, out, in);
        clock.advanceMicros(data[offset - 1] * 1000u);
    }
    return 0;
}
