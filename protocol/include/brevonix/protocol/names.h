// Where units and their simulated driver are found in an object namespace, and how large one
// message on a device file may be.
#pragma once

#include <cstddef>
#include <string>

namespace brvx::protocol {

// Unit n's device file is this name followed by n in decimal.
inline constexpr const char* kDeviceFileName = "BrevonixDevice";
// The simulated driver's control socket, beside the device files.
inline constexpr const char* kControlSocketName = "brevonix-unitsim.control";
// A data phase is carried in messages of at most this many bytes.
inline constexpr std::size_t kMaxMessage = 65536;

inline std::string DeviceFileName(unsigned device) {
    return kDeviceFileName + std::to_string(device);
}

}  // namespace brvx::protocol
