// The two 24-byte blocks of an exchange: the command block the host sends (optionally followed
// by a data phase) and the status block the unit answers with.
//
//   command: "BRVC" | tag[4] (LE) | data length[4] (BE) | flags | device | opcode | params[9]
//   status:  "BRVS" | tag[4] (the command's) | number[4] (BE) | status | device | opcode | marks |
//            value | merged[3] (BE) | "BRVN"
//
// The number and the marks count only in a block that ends in "BRVN": a unit that leaves those
// bytes zero, or fills them with anything else, is answered as ever. A unit that sets
// kMarkNumbered in the marks numbers its replies: the number is the count of command blocks it
// has received on the connection so far, the first being 1, so that the host takes only the
// status block that answers its own command. kMarkNotifies says that the unit holds the notice
// descriptor the host handed over on this connection and signals it whenever the connection's
// trigger status gains a flag. In the replies to OP_GET_TRG_STATUS and OP_GET_PORT_EVENT, a unit
// that numbers its replies also sends the connection's merged count: how many hits on this
// connection overwrote a flagged port's data byte before the connection fetched it, counted from
// the connection's start and modulo 2^24, up to the moment of the reply (so a data byte's reply
// counts every byte it overwrote). A running count rather than one cleared on each report: any
// reply that is taken gives the whole count, so a reply another thread of the same program took,
// or one the host never got, hides nothing from the next.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brvx::protocol {

inline constexpr std::size_t kBlockSize = 24;
using Block = std::array<std::uint8_t, kBlockSize>;

inline constexpr char kCommandSignature[4] = {'B', 'R', 'V', 'C'};
inline constexpr char kStatusSignature[4] = {'B', 'R', 'V', 'S'};

// Byte offsets inside a block.
inline constexpr std::size_t kTagOffset = 4;
inline constexpr std::size_t kDataLengthOffset = 8;
inline constexpr std::size_t kFlagsOffset = 12;
inline constexpr std::size_t kStatusOffset = 12;  // status block
inline constexpr std::size_t kDeviceOffset = 13;
inline constexpr std::size_t kOpcodeOffset = 14;
inline constexpr std::size_t kFirstParameter = 15;
// How many parameter bytes a command block has, from kFirstParameter to its end.
inline constexpr std::size_t kParameterBytes = kBlockSize - kFirstParameter;
inline constexpr std::size_t kValueOffset = 16;           // status block
inline constexpr std::size_t kExchangeNumberOffset = 8;   // status block: 4 bytes, MSB first
inline constexpr std::size_t kMarksOffset = 15;           // status block
inline constexpr std::size_t kMarksSignatureOffset = 20;  // status block: 4 bytes
inline constexpr char kMarksSignature[4] = {'B', 'R', 'V', 'N'};
inline constexpr std::size_t kMergedCountOffset = 17;  // status block: 3 bytes, MSB first
inline constexpr std::size_t kMergedCountBytes = 3;
inline constexpr std::uint32_t kMergedCountModulus = 1u << (8 * kMergedCountBytes);

// The marks of a status block.
inline constexpr std::uint8_t kMarkNumbered = 0x01;
inline constexpr std::uint8_t kMarkNotifies = 0x02;

// The parameter bytes of the commands that take any, by their offset in the command block.
namespace parameters {
inline constexpr std::size_t kParamRegister = 15;       // OP_PEEKB, OP_POKEB: the register
inline constexpr std::size_t kParamRegisterValue = 16;  // OP_POKEB: the byte written
inline constexpr std::size_t kParamPort =
    15;  // OP_SET_DEFAULT_OUTPUT, OP_SET_TRG_COND, OP_GET_PORT_EVENT
inline constexpr std::size_t kParamFirstTimeOver = 16;  // OP_SET_DEFAULT_OUTPUT: port n's at 16 + n
inline constexpr std::size_t kParamTriggerMode = 16;    // OP_SET_TRG_COND
inline constexpr std::size_t kParamTriggerMask = 17;    // OP_SET_TRG_COND
inline constexpr std::size_t kParamTriggerData = 18;    // OP_SET_TRG_COND
inline constexpr std::size_t kParamCycle = 15;          // OP_SET_WDT: the cycle code
inline constexpr std::size_t kParamInterval = 15;       // OP_SET_FILTER_INTERVAL: the interval code
inline constexpr std::size_t kParamCount = 15;          // OP_SET_FILTER_COUNT: the sample count
inline constexpr std::size_t kParamWidth = 15;          // OP_READ_BUFF, OP_WRITE_BUFF: BRVX_WIDTH_*
inline constexpr std::size_t kParamAddress = 16;  // OP_READ_BUFF, OP_WRITE_BUFF: 4 bytes, MSB first
}  // namespace parameters

// Set in the flags when the data phase travels from the unit to the host.
inline constexpr std::uint8_t kFlagDataFromUnit = 0x80;

// A command block's fields, the tag aside, in host order.
struct Command {
    std::uint8_t opcode = 0;
    std::uint8_t flags = 0;
    std::uint8_t device = 0;
    std::uint32_t dataLength = 0;
    std::array<std::uint8_t, kParameterBytes> parameters{};

    // Parameter bytes are named by their offset in the block (15 to 23).
    std::uint8_t param(std::size_t offset) const { return parameters[offset - kFirstParameter]; }
    std::uint8_t& param(std::size_t offset) { return parameters[offset - kFirstParameter]; }
    bool dataFromUnit() const { return (flags & kFlagDataFromUnit) != 0; }
};

namespace detail {
inline void StoreBigEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}
inline void StoreLittleEndian(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t LoadBigEndian(const std::uint8_t* in) {
    return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 |
           in[3];
}
}  // namespace detail

inline Block EncodeCommand(const Command& command, std::uint32_t tag) {
    Block block{};
    std::memcpy(block.data(), kCommandSignature, 4);
    detail::StoreLittleEndian(block.data() + kTagOffset, tag);
    detail::StoreBigEndian(block.data() + kDataLengthOffset, command.dataLength);
    block[kFlagsOffset] = command.flags;
    block[kDeviceOffset] = command.device;
    block[kOpcodeOffset] = command.opcode;
    std::copy(command.parameters.begin(), command.parameters.end(),
              block.begin() + kFirstParameter);
    return block;
}

// The command in one received message, or nothing when the message is not a command block
// (wrong size or signature).
inline std::optional<Command> ParseCommand(const std::uint8_t* message, std::size_t length) {
    if (length != kBlockSize || std::memcmp(message, kCommandSignature, 4) != 0)
        return std::nullopt;
    Command command;
    command.dataLength = detail::LoadBigEndian(message + kDataLengthOffset);
    command.flags = message[kFlagsOffset];
    command.device = message[kDeviceOffset];
    command.opcode = message[kOpcodeOffset];
    std::copy_n(message + kFirstParameter, kParameterBytes, command.parameters.begin());
    return command;
}

// The status block answering a command block: its tag, device and opcode come back.
inline Block EncodeStatus(const Block& command, std::uint8_t status, std::uint8_t value) {
    Block block{};
    std::memcpy(block.data(), kStatusSignature, 4);
    std::copy_n(command.begin() + kTagOffset, 4, block.begin() + kTagOffset);
    block[kStatusOffset] = status;
    block[kDeviceOffset] = command[kDeviceOffset];
    block[kOpcodeOffset] = command[kOpcodeOffset];
    block[kValueOffset] = value;
    return block;
}

// Marks a status block as the answer to the connection's exchange `number`, and says whether the
// unit notifies the connection.
inline void NumberStatus(Block& status, std::uint32_t number, bool notifies) {
    detail::StoreBigEndian(status.data() + kExchangeNumberOffset, number);
    status[kMarksOffset] =
        static_cast<std::uint8_t>(kMarkNumbered | (notifies ? kMarkNotifies : 0));
    std::memcpy(status.data() + kMarksSignatureOffset, kMarksSignature, 4);
}

// Puts the connection's running merged count into a numbered reply to a trigger query.
inline void StoreMergedCount(Block& status, std::uint32_t merged) {
    for (std::size_t i = 0; i < kMergedCountBytes; ++i)
        status[kMergedCountOffset + i] =
            static_cast<std::uint8_t>(merged >> (8 * (kMergedCountBytes - 1 - i)));
}

// How many counts lie from `earlier` to `later` of the merged count, across its wrap.
inline std::uint32_t MergedCountSince(std::uint32_t earlier, std::uint32_t later) {
    return (later - earlier) % kMergedCountModulus;
}

// A received status block. The host reads its status, its one-byte answer and its marks.
struct StatusBlock {
    Block bytes{};
    std::uint8_t status() const { return bytes[kStatusOffset]; }
    std::uint8_t value() const { return bytes[kValueOffset]; }
    // The marks, or none when the block does not carry the marks' signature.
    std::uint8_t marks() const {
        bool signed_ = std::memcmp(bytes.data() + kMarksSignatureOffset, kMarksSignature, 4) == 0;
        return signed_ ? bytes[kMarksOffset] : 0;
    }
    bool numbered() const { return (marks() & kMarkNumbered) != 0; }
    bool notifies() const { return (marks() & kMarkNotifies) != 0; }
    std::uint32_t number() const {
        return detail::LoadBigEndian(bytes.data() + kExchangeNumberOffset);
    }
    // The running merged count of a numbered reply to a trigger query.
    std::uint32_t mergedCount() const {
        std::uint32_t merged = 0;
        for (std::size_t i = 0; i < kMergedCountBytes; ++i)
            merged = merged << 8 | bytes[kMergedCountOffset + i];
        return merged;
    }
};

}  // namespace brvx::protocol
