// A unit's device file: a connection to the unit driver's SEQPACKET socket.
//
// Every write sends whole messages of at most kMaxMessage bytes; every read collects messages
// until exactly the bytes asked for have arrived. A message larger than what is still expected,
// an end of file or a reset is a failed transfer, so a unit that has gone never looks present.
// Transfers never raise SIGPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

class BRVX_PLATFORM_API DeviceFile {
  public:
    static constexpr std::size_t kMaxMessage = 65536;

    DeviceFile() = default;
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // Connects to the device path ("\\.\BrevonixDevice3"). False when no unit answers there.
    bool open(std::string_view devicePath);
    // May be asked from any thread at any time; the handle itself changes only under the caller's
    // own serialisation.
    bool isOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }
    // False when the platform refused to close; the file then stays open.
    bool close();

    bool write(const void* data, std::size_t length);
    bool read(void* data, std::size_t length);

  private:
    std::atomic<int> fd_{-1};
};

}  // namespace brvx::platform
