// A client of a device file that makes its exchanges by hand, the floor of the query and buffer
// rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "brevonix/platform/seqpacket.h"

namespace brvx::perf {

class BareClient {
  public:
    explicit BareClient(const std::string& path)
        : socket_(platform::SeqpacketSocket::connect(path)) {
        if (!socket_) throw std::runtime_error("cannot reach " + path);
    }
    // One exchange by hand: block, data phase, status block.
    void exchange(std::uint8_t opcode, std::uint32_t length = 0, std::uint8_t flags = 0,
                  unsigned char* data = nullptr) {
        unsigned char block[24] = {'B', 'R', 'V', 'C'};
        for (int i = 0; i < 4; ++i)
            block[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
        block[12] = flags;
        block[14] = opcode;
        socket_->send(block, 24);
        for (std::uint32_t done = 0; done < length;) {
            std::uint32_t chunk = std::min<std::uint32_t>(65536, length - done);
            if (flags & 0x80)
                done += static_cast<std::uint32_t>(socket_->receive(data + done, length - done));
            else if (socket_->send(data + done, chunk))
                done += chunk;
        }
        unsigned char status[24];
        socket_->receive(status, 24);
    }

  private:
    std::unique_ptr<platform::SeqpacketSocket> socket_;
};

}  // namespace brvx::perf
