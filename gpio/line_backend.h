// What the driver needs of the system's GPIO lines, behind an interface: the kernel's character
// devices in the program (chardev_backend.h), an in-process fake in the unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mapping.h"

namespace brvx::gpio {

// The label our requests carry: the kernel's line info shows it as the line's consumer.
inline constexpr const char* kConsumerLabel = "brevonix-gpio";

struct ChipInfo {
    std::string path;   // /dev/gpiochip0
    std::string name;   // gpiochip0
    std::string label;  // as the chip's driver gives it
    unsigned lineCount = 0;
};

struct LineInfo {
    unsigned offset = 0;
    std::string name;      // empty when the line has none
    std::string consumer;  // who holds it, when used
    bool used = false;     // not available for a request
};

// The chips found, and the device files that looked like chips but could not be read.
struct ChipScan {
    std::vector<ChipInfo> chips;
    std::vector<std::string> unreadable;  // "/dev/gpiochip3: Permission denied"
};

struct LineSettings {
    enum class Direction { Input, Output };
    unsigned offset = 0;
    Direction direction = Direction::Input;
    Bias bias = Bias::AsIs;
    bool outputValue = false;          // driven from the request on
    bool bothEdges = false;            // inputs: events on rising and falling edges
    std::uint32_t debounceMicros = 0;  // inputs: the kernel's debounce; 0: none
};

struct EdgeEvent {
    unsigned offset = 0;
    bool rising = false;            // the line's new value is 1
    std::uint64_t timestampNs = 0;  // the kernel's time stamp (monotonic clock)
    std::uint32_t lineSeqno = 0;    // counts this line's events, from 1
};

// Lines held for as long as the object lives. Values are bit masks by the lines' positions in
// the request, not their offsets.
class LineRequest {
  public:
    virtual ~LineRequest() = default;
    // Readable when edge events wait.
    virtual int eventFd() const = 0;
    virtual std::optional<std::uint64_t> values() = 0;
    virtual bool setValues(std::uint64_t values, std::uint64_t mask) = 0;
    // The events that wait now (none when none does); nothing on a failed read.
    virtual std::optional<std::vector<EdgeEvent>> readEvents() = 0;
};

struct RequestOutcome {
    std::unique_ptr<LineRequest> request;  // empty on failure
    std::string error;
};

class LineBackend {
  public:
    virtual ~LineBackend() = default;
    virtual ChipScan scanChips() = 0;
    // The chip at a device file; nothing with error set when it is none.
    virtual std::optional<ChipInfo> chipAt(const std::string& path, std::string& error) = 0;
    // Every line of the chip; nothing with error set when it cannot be read.
    virtual std::optional<std::vector<LineInfo>> lines(const ChipInfo& chip,
                                                       std::string& error) = 0;
    virtual RequestOutcome request(const ChipInfo& chip, std::span<const LineSettings> lines,
                                   const std::string& consumer) = 0;
};

}  // namespace brvx::gpio
