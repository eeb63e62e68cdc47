// What a unit saw of its exchanges, kept within a byte budget, for tests and the control channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "brevonix/protocol/blocks.h"

namespace brvx::sim {

// One exchange as the unit saw it.
struct WireRecord {
    unsigned connection = 0;
    protocol::Block command{};
    std::vector<std::uint8_t> dataOut;
    std::uint32_t dataInLength = 0;
    protocol::Block status{};
    std::uint8_t opcode() const { return command[protocol::kOpcodeOffset]; }
};

// Not locked: its owner guards it.
class WireLog {
  public:
    // At most this many exchanges, and at most byteLimit() bytes of them.
    static constexpr std::size_t kRecordLimit = 4096;

    // 0 keeps nothing and forgets what was kept.
    void setByteLimit(std::size_t bytes);
    void remember(WireRecord record);
    void clear();
    std::vector<WireRecord> records() const { return {records_.begin(), records_.end()}; }

  private:
    static std::size_t costOf(const WireRecord& record) {
        return sizeof(WireRecord) + record.dataOut.size();
    }

    std::deque<WireRecord> records_;
    std::size_t bytes_ = 0;
    std::size_t byteLimit_ = 0;
};

}  // namespace brvx::sim
