// What one client has sent and the gateway has not answered yet: Modbus TCP frames, each found by
// its MBAP header, and the start of the next. No socket behind it: the connection receives into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "requests.h"

namespace brvx::gateway {

inline constexpr std::size_t kHeaderLength = 7;  // transaction, protocol, length, unit identifier
inline constexpr std::size_t kMaxFrame = kHeaderLength + kMaxPdu;

class FrameBuffer {
  public:
    // Where received bytes go and how many fit. There is room whenever the first frame is not
    // whole: the buffer holds two of the longest frames.
    std::uint8_t* space() { return buffer_ + filled_; }
    std::size_t room() const { return sizeof buffer_ - filled_; }
    void received(std::size_t count) { filled_ += count; }
    std::size_t filled() const { return filled_; }

    // The first frame's whole length once its header is in; 0 before it is, and 0 with why set
    // when the header is no Modbus TCP frame's (another protocol, or a length no PDU has).
    std::size_t frameLength(std::string& why) const;
    // The first frame (whole: filled() is at least its length).
    const std::uint8_t* frame() const { return buffer_; }
    // Drops the first frame of `length` bytes, keeping what follows it.
    void consume(std::size_t length);

  private:
    std::uint8_t buffer_[2 * kMaxFrame];
    std::size_t filled_ = 0;
};

}  // namespace brvx::gateway
