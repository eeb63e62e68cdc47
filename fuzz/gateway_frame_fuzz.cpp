// Arbitrary bytes as what a client sends, arriving in pieces of arbitrary sizes: the gateway's
// frame reader finds each frame by its header, always has room while a frame is not whole, never
// yields a frame longer than the longest Modbus TCP frame, and hands each PDU to the request
// parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame_buffer.h"
#include "pdu.h"

namespace gw = brvx::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gw::FrameBuffer frames;
    std::size_t offset = 0;
    while (offset < size) {
        // The first byte of each piece says how long the piece is, as a receive might cut it.
        std::size_t piece = 1 + data[offset] % 97;
        if (frames.room() == 0) __builtin_trap();
        piece = std::min({piece, size - offset, frames.room()});
        std::memcpy(frames.space(), data + offset, piece);
        frames.received(piece);
        offset += piece;
        for (;;) {
            std::string why;
            std::size_t length = frames.frameLength(why);
            if (!why.empty()) return 0;  // the connection ends here
            if (length == 0 || frames.filled() < length) break;
            if (length > gw::kMaxFrame || length < gw::kHeaderLength + 1) __builtin_trap();
            gw::Request request;
            gw::ParseRequest(frames.frame() + gw::kHeaderLength, length - gw::kHeaderLength,
                             request);
            frames.consume(length);
        }
    }
    return 0;
}
