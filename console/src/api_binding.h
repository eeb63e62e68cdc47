// The console's binding to the device library: loaded by file name at run time, twenty exports
// looked up by name into a table whose rows fall back to built-in stand-ins while it is absent.
//
// The wrappers live in namespace api and carry the exports' names; the library's own declarations
// (brevonix.h, included for its record types) are never linked, so a call that bypasses the table
// cannot even build.
#pragma once

#include <cstdint>
#include <string>

#include "brevonix.h"

namespace console {

using ProcAddress = void (*)();

struct ApiEntry {
    ProcAddress current;
    ProcAddress fallback;
    const char* name;
};

inline constexpr int kApiRows = 20;
extern ApiEntry apiTable[kApiRows + 1];

// The file LoadDeviceLibrary loads: "libbrevonix.so", found by the normal search order.
extern std::string deviceLibraryFile;

int LoadDeviceLibrary();
int UnloadDeviceLibrary();
int BindApiTable();
void ResetApiTable();
bool IsDeviceLibraryLoaded();

namespace api {
std::int32_t BrvxGetLastError(std::uint16_t device);
std::int32_t BrvxGetVersion(std::uint32_t* libraryVersion, std::uint32_t* driverVersion);
std::int32_t BrvxCreate(std::uint16_t* device, BrvxWindowHandle window, std::uint32_t message);
std::int32_t BrvxClose(std::uint16_t device);
std::int32_t BrvxGetDevInfo(std::uint16_t device, BrvxDevInfo* info);
std::int32_t BrvxGetUnitType(std::uint16_t device, std::uint32_t* value);
std::int32_t BrvxGetSwitchValue(std::uint16_t device, std::uint32_t* value);
std::int32_t BrvxGetDirections(std::uint16_t device, std::uint32_t* value);
std::int32_t BrvxSetDirections(std::uint16_t device, std::uint32_t directions);
std::int32_t BrvxInPort(std::uint16_t device, std::uint32_t port, std::uint8_t* value);
std::int32_t BrvxOutPort(std::uint16_t device, std::uint32_t port, std::uint8_t value);
std::int32_t BrvxSetWdt(std::uint16_t device, std::uint8_t cycle);
std::int32_t BrvxResetWdt(std::uint16_t device);
std::int32_t BrvxSetDefaultOutput(std::uint16_t device, std::uint32_t port, std::uint8_t value);
std::int32_t BrvxGetWdtStatus(std::uint16_t device, std::uint8_t* status);
std::int32_t BrvxSetTrgCond(std::uint16_t device, std::uint32_t port, BrvxTrgCond* condition);
std::int32_t BrvxSetFilter(std::uint16_t device, std::uint8_t interval, std::uint8_t count);
std::int32_t BrvxReadFilterData(std::uint16_t device, std::uint32_t port, std::uint8_t* data);
}  // namespace api

}  // namespace console
