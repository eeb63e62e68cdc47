/*
 * Finds the first frame's end in the received bytes and drops that frame once it is done with.
 */
#include "frame_buffer.h"

#include <cstring>

#include "pdu.h"

namespace brvx::gateway {

std::size_t FrameBuffer::frameLength(std::string& why) const {
    if (filled_ < kHeaderLength) return 0;
    std::uint16_t protocol = Word(buffer_ + 2), length = Word(buffer_ + 4);
    if (protocol != 0) {
        why = "protocol identifier " + std::to_string(protocol) + " is not Modbus";
        return 0;
    }
    if (length < 2 || length > 1 + kMaxPdu) {
        why = "length field " + std::to_string(length) + " is no Modbus frame";
        return 0;
    }
    // A length field of 6 gives 7 - 1 + 6 = 12 bytes.
    return kHeaderLength - 1 + length;  // the length counts the unit identifier and the PDU
}

void FrameBuffer::consume(std::size_t length) {
    // The ranges can overlap, hence memmove; length must not exceed filled_.
    std::memmove(buffer_, buffer_ + length, filled_ - length);
    filled_ -= length;
}

}  // namespace brvx::gateway
