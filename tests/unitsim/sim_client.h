// A bare client of a device file, speaking the wire protocol byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brevonix/platform/seqpacket.h"

namespace brvx::test {

// Look at ok first: when an exchange breaks off midway, dataIn already has its full announced size
// but may be only partly filled.
struct RawReply {
    bool ok = false;  // the whole exchange went through
    std::vector<std::uint8_t> dataIn;
    std::array<std::uint8_t, 24> status{};
};

class RawClient {
  public:
    explicit RawClient(const std::string& path)
        : socket_(platform::SeqpacketSocket::connect(path)) {}
    bool connected() const { return socket_ != nullptr; }
    // Needs a client whose connected() is true, since the pointer is null otherwise.
    platform::SeqpacketSocket& socket() { return *socket_; }

    static std::array<std::uint8_t, 24> block(std::uint8_t opcode, std::uint32_t length = 0,
                                              std::uint8_t flags = 0) {
        std::array<std::uint8_t, 24> b{};
        std::memcpy(b.data(), "BRVC", 4);
        // Most significant byte first, in bytes 8 to 11: 70000 is 0x00011170 and becomes 00 01 11
        // 70.
        for (int i = 0; i < 4; ++i) b[8 + i] = std::uint8_t(length >> (24 - 8 * i));
        b[12] = flags;
        b[14] = opcode;
        return b;
    }

    // Runs one exchange in wire order: command, data phase, status. The size of out is not
    // compared with the announced length; keeping the two equal is up to the caller.
    RawReply exchange(std::array<std::uint8_t, 24> command,
                      const std::vector<std::uint8_t>& out = {}) {
        RawReply reply;
        if (!socket_->send(command.data(), 24)) return reply;
        std::uint32_t length = std::uint32_t(command[8]) << 24 | std::uint32_t(command[9]) << 16 |
                               std::uint32_t(command[10]) << 8 | command[11];
        if (!(command[12] & 0x80)) {
            // Sends at most 65536 bytes per message; an empty out sends none.
            for (std::size_t sent = 0; sent < out.size(); sent += 65536)
                if (!socket_->send(out.data() + sent,
                                   std::min<std::size_t>(65536, out.size() - sent)))
                    return reply;
        } else {
            reply.dataIn.resize(length);
            for (std::size_t got = 0; got < length;) {
                long part = socket_->receive(reply.dataIn.data() + got, length - got);
                // Either the connection ended or receiving failed, so the reply goes back with ok
                // still false.
                if (part <= 0) return reply;
                got += static_cast<std::size_t>(part);
            }
        }
        if (socket_->receive(reply.status.data(), 24) != 24) return reply;
        reply.ok = true;
        return reply;
    }

  private:
    std::unique_ptr<platform::SeqpacketSocket> socket_;
};

}  // namespace brvx::test
