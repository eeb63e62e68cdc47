#include "api_binding.h"

#include <memory>

#include "brevonix/platform/module.h"

namespace console {
namespace {

// The export types, as the library declares them.
using GetLastErrorFn = std::int32_t (*)(std::uint32_t);
using GetVersionFn = std::int32_t (*)(std::uint32_t*, std::uint32_t*);
using CreateFn = std::int32_t (*)(std::uint16_t*, BrvxWindowHandle, std::uint32_t);
using DeviceFn = std::int32_t (*)(std::uint32_t);
using DevInfoFn = std::int32_t (*)(std::uint32_t, BrvxDevInfo*);
using WordQueryFn = std::int32_t (*)(std::uint32_t, std::uint32_t*);
using WordSetFn = std::int32_t (*)(std::uint32_t, std::uint32_t);
using PortQueryFn = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint8_t*);
using OutPortFn = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t);
using ServiceFn = std::int32_t (*)();
using SetWdtFn = std::int32_t (*)(std::uint32_t, std::uint8_t);
using DefaultOutputFn = std::int32_t (*)(std::uint32_t, std::uint32_t, std::uint8_t);
using ByteQueryFn = std::int32_t (*)(std::uint32_t, std::uint8_t*);
using TrgCondFn = std::int32_t (*)(std::uint32_t, std::uint32_t, const BrvxTrgCond*);
using FilterFn = std::int32_t (*)(std::uint32_t, std::uint8_t, std::uint8_t);

// The stand-ins: the same parameter lists; every call fails, the last error is -1.
std::int32_t FallbackGetLastError(std::uint32_t) {
    return -1;
}
std::int32_t FallbackGetVersion(std::uint32_t*, std::uint32_t*) {
    return 0;
}
std::int32_t FallbackCreate(std::uint16_t*, BrvxWindowHandle, std::uint32_t) {
    return 0;
}
std::int32_t FallbackDevice(std::uint32_t) {
    return 0;
}
std::int32_t FallbackDevInfo(std::uint32_t, BrvxDevInfo*) {
    return 0;
}
std::int32_t FallbackWordQuery(std::uint32_t, std::uint32_t*) {
    return 0;
}
std::int32_t FallbackWordSet(std::uint32_t, std::uint32_t) {
    return 0;
}
std::int32_t FallbackPortQuery(std::uint32_t, std::uint32_t, std::uint8_t*) {
    return 0;
}
std::int32_t FallbackOutPort(std::uint32_t, std::uint32_t, std::uint32_t) {
    return 0;
}
std::int32_t FallbackService() {
    return 0;
}
std::int32_t FallbackSetWdt(std::uint32_t, std::uint8_t) {
    return 0;
}
std::int32_t FallbackDefaultOutput(std::uint32_t, std::uint32_t, std::uint8_t) {
    return 0;
}
std::int32_t FallbackByteQuery(std::uint32_t, std::uint8_t*) {
    return 0;
}
std::int32_t FallbackTrgCond(std::uint32_t, std::uint32_t, const BrvxTrgCond*) {
    return 0;
}
std::int32_t FallbackFilter(std::uint32_t, std::uint8_t, std::uint8_t) {
    return 0;
}

template <typename Fn>
constexpr ApiEntry Row(Fn fallback, const char* name) {
    return {reinterpret_cast<ProcAddress>(fallback), reinterpret_cast<ProcAddress>(fallback), name};
}

enum Row : int {
    kGetLastError,
    kGetVersion,
    kCreate,
    kClose,
    kGetDevInfo,
    kGetUnitType,
    kGetSwitchValue,
    kGetDirections,
    kSetDirections,
    kInPort,
    kOutPort,
    kDone,
    kInit,
    kSetWdt,
    kResetWdt,
    kSetDefaultOutput,
    kGetWdtStatus,
    kSetTrgCond,
    kSetFilter,
    kReadFilterData,
};

template <typename Fn>
Fn Entry(int row) {
    return reinterpret_cast<Fn>(apiTable[row].current);
}

std::unique_ptr<brvx::platform::LoadedModule> libraryHandle;

}  // namespace

ApiEntry apiTable[kApiRows + 1] = {
    Row(FallbackGetLastError, "BrvxGetLastError"),
    Row(FallbackGetVersion, "BrvxGetVersion"),
    Row(FallbackCreate, "BrvxCreate"),
    Row(FallbackDevice, "BrvxClose"),
    Row(FallbackDevInfo, "BrvxGetDevInfo"),
    Row(FallbackWordQuery, "BrvxGetUnitType"),
    Row(FallbackWordQuery, "BrvxGetSwitchValue"),
    Row(FallbackWordQuery, "BrvxGetDirections"),
    Row(FallbackWordSet, "BrvxSetDirections"),
    Row(FallbackPortQuery, "BrvxInPort"),
    Row(FallbackOutPort, "BrvxOutPort"),
    Row(FallbackService, "brvx_done"),
    Row(FallbackService, "brvx_init"),
    Row(FallbackSetWdt, "BrvxSetWdt"),
    Row(FallbackDevice, "BrvxResetWdt"),
    Row(FallbackDefaultOutput, "BrvxSetDefaultOutput"),
    Row(FallbackByteQuery, "BrvxGetWdtStatus"),
    Row(FallbackTrgCond, "BrvxSetTrgCond"),
    Row(FallbackFilter, "BrvxSetFilter"),
    Row(FallbackPortQuery, "BrvxReadFilterData"),
    {nullptr, nullptr, nullptr},
};

std::string deviceLibraryFile = "libbrevonix.so";

bool IsDeviceLibraryLoaded() {
    return libraryHandle != nullptr;
}

int LoadDeviceLibrary() {
    if (libraryHandle) return 1;
    libraryHandle = brvx::platform::LoadedModule::load(deviceLibraryFile);
    if (!libraryHandle) return 0;
    if (BindApiTable()) return 1;
    UnloadDeviceLibrary();
    return 0;
}

int BindApiTable() {
    for (ApiEntry* row = apiTable; row->name != nullptr; ++row) {
        row->current = reinterpret_cast<ProcAddress>(libraryHandle->symbol(row->name));
        if (row->current == nullptr) {
            row->current = row->fallback;
            return 0;  // later rows are not looked at; the unload resets the earlier ones
        }
    }
    return Entry<ServiceFn>(kInit)();
}

void ResetApiTable() {
    Entry<ServiceFn>(kDone)();  // reaches the library whenever its row was bound
    for (ApiEntry* row = apiTable; row->name != nullptr; ++row) row->current = row->fallback;
}

int UnloadDeviceLibrary() {
    if (!libraryHandle) return 1;
    ResetApiTable();
    if (!libraryHandle->free()) return 0;
    libraryHandle.reset();
    return 1;
}

namespace api {

std::int32_t BrvxGetLastError(std::uint16_t device) {
    return Entry<GetLastErrorFn>(kGetLastError)(device);
}
std::int32_t BrvxGetVersion(std::uint32_t* libraryVersion, std::uint32_t* driverVersion) {
    return Entry<GetVersionFn>(kGetVersion)(libraryVersion, driverVersion);
}
std::int32_t BrvxCreate(std::uint16_t* device, BrvxWindowHandle window, std::uint32_t message) {
    return Entry<CreateFn>(kCreate)(device, window, message);
}
std::int32_t BrvxClose(std::uint16_t device) {
    return Entry<DeviceFn>(kClose)(device);
}
std::int32_t BrvxGetDevInfo(std::uint16_t device, BrvxDevInfo* info) {
    return Entry<DevInfoFn>(kGetDevInfo)(device, info);
}
std::int32_t BrvxGetUnitType(std::uint16_t device, std::uint32_t* value) {
    return Entry<WordQueryFn>(kGetUnitType)(device, value);
}
std::int32_t BrvxGetSwitchValue(std::uint16_t device, std::uint32_t* value) {
    return Entry<WordQueryFn>(kGetSwitchValue)(device, value);
}
std::int32_t BrvxGetDirections(std::uint16_t device, std::uint32_t* value) {
    return Entry<WordQueryFn>(kGetDirections)(device, value);
}
std::int32_t BrvxSetDirections(std::uint16_t device, std::uint32_t directions) {
    return Entry<WordSetFn>(kSetDirections)(device, directions);
}
std::int32_t BrvxInPort(std::uint16_t device, std::uint32_t port, std::uint8_t* value) {
    return Entry<PortQueryFn>(kInPort)(device, port, value);
}
std::int32_t BrvxOutPort(std::uint16_t device, std::uint32_t port, std::uint8_t value) {
    return Entry<OutPortFn>(kOutPort)(device, port, value);
}
std::int32_t BrvxSetWdt(std::uint16_t device, std::uint8_t cycle) {
    return Entry<SetWdtFn>(kSetWdt)(device, cycle);
}
std::int32_t BrvxResetWdt(std::uint16_t device) {
    return Entry<DeviceFn>(kResetWdt)(device);
}
std::int32_t BrvxSetDefaultOutput(std::uint16_t device, std::uint32_t port, std::uint8_t value) {
    return Entry<DefaultOutputFn>(kSetDefaultOutput)(device, port, value);
}
std::int32_t BrvxGetWdtStatus(std::uint16_t device, std::uint8_t* status) {
    return Entry<ByteQueryFn>(kGetWdtStatus)(device, status);
}
std::int32_t BrvxSetTrgCond(std::uint16_t device, std::uint32_t port, BrvxTrgCond* condition) {
    return Entry<TrgCondFn>(kSetTrgCond)(device, port, condition);
}
std::int32_t BrvxSetFilter(std::uint16_t device, std::uint8_t interval, std::uint8_t count) {
    return Entry<FilterFn>(kSetFilter)(device, interval, count);
}
std::int32_t BrvxReadFilterData(std::uint16_t device, std::uint32_t port, std::uint8_t* data) {
    return Entry<PortQueryFn>(kReadFilterData)(device, port, data);
}

}  // namespace api
}  // namespace console
