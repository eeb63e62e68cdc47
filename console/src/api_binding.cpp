#include "api_binding.h"

#include <memory>

#include "brevonix/platform/module.h"

namespace console {
namespace {

// A row's stand-in has the export's own parameter list, taken from its declaration in
// brevonix.h, so the two can never drift apart: every call fails, and BrvxGetLastError says -1.
template <typename Fn, std::int32_t kResult = 0>
struct StandIn;
// Splits the export's pointer type into its parameters, so that Call gets the same signature. An
// export that does not return std::int32_t matches no definition here and fails to compile.
template <typename... Args, std::int32_t kResult>
struct StandIn<std::int32_t (*)(Args...), kResult> {
    static std::int32_t Call(Args...) { return kResult; }
};

template <typename Fn, std::int32_t kResult = 0>
constexpr ApiEntry Row(const char* name) {
    // Every row stores its function under one common pointer type. That is valid only because
    // Entry casts it back to the real type before calling.
    auto fallback = reinterpret_cast<ProcAddress>(&StandIn<Fn, kResult>::Call);
    return {fallback, fallback, name};
}

// The type of an export, as the library declares it; the declaration is only ever looked at.
#define BRVX_EXPORT_TYPE(name) decltype(&::name)
// The name serves twice, as the type to copy and, stringified, as the symbol to look up.
// __VA_OPT__ adds the comma only when a result is given: BRVX_ROW(BrvxGetLastError, -1) becomes
// Row<decltype(&::BrvxGetLastError), -1>("BrvxGetLastError").
#define BRVX_ROW(name, ...) Row<BRVX_EXPORT_TYPE(name) __VA_OPT__(, ) __VA_ARGS__>(#name)

// These are indexes into apiTable and must keep its order: kDone is 11 and kInit is 12, where the
// brvx_done and brvx_init rows stand. An entry added or moved here needs the same change in the
// table and in kApiRows.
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

// Fn has to be the type of the export in that row. The compiler cannot check the pair, and a
// mismatch would call through the wrong signature.
template <typename Fn>
Fn Entry(int row) {
    return reinterpret_cast<Fn>(apiTable[row].current);
}

// Owns the loaded module; null means that no library is loaded.
std::unique_ptr<brvx::platform::LoadedModule> libraryHandle;

}  // namespace

// The extra last row has a null name, which is what ends the loops over the table.
ApiEntry apiTable[kApiRows + 1] = {
    BRVX_ROW(BrvxGetLastError, -1),
    BRVX_ROW(BrvxGetVersion),
    BRVX_ROW(BrvxCreate),
    BRVX_ROW(BrvxClose),
    BRVX_ROW(BrvxGetDevInfo),
    BRVX_ROW(BrvxGetUnitType),
    BRVX_ROW(BrvxGetSwitchValue),
    BRVX_ROW(BrvxGetDirections),
    BRVX_ROW(BrvxSetDirections),
    BRVX_ROW(BrvxInPort),
    BRVX_ROW(BrvxOutPort),
    BRVX_ROW(brvx_done),
    BRVX_ROW(brvx_init),
    BRVX_ROW(BrvxSetWdt),
    BRVX_ROW(BrvxResetWdt),
    BRVX_ROW(BrvxSetDefaultOutput),
    BRVX_ROW(BrvxGetWdtStatus),
    BRVX_ROW(BrvxSetTrgCond),
    BRVX_ROW(BrvxSetFilter),
    BRVX_ROW(BrvxReadFilterData),
    {nullptr, nullptr, nullptr},
};

std::string deviceLibraryFile = "libbrevonix.so";

bool IsDeviceLibraryLoaded() {
    return libraryHandle != nullptr;
}

int LoadDeviceLibrary() {
    // A repeated load succeeds without binding again or running brvx_init a second time.
    if (libraryHandle) return 1;
    libraryHandle = brvx::platform::LoadedModule::load(deviceLibraryFile);
    if (!libraryHandle) return 0;
    if (BindApiTable()) return 1;
    UnloadDeviceLibrary();
    return 0;
}

int BindApiTable() {
    for (ApiEntry* row = apiTable; row->name != nullptr; ++row) {
        // Needs a loaded module, since libraryHandle is used here without a test.
        row->current = reinterpret_cast<ProcAddress>(libraryHandle->symbol(row->name));
        if (row->current == nullptr) {
            row->current = row->fallback;
            return 0;  // later rows are not looked at; the unload resets the earlier ones
        }
    }
    // Reached only when all twenty names were found. The result of brvx_init becomes the result of
    // the binding, so a 0 makes LoadDeviceLibrary unload again.
    return Entry<BRVX_EXPORT_TYPE(brvx_init)>(kInit)();
}

void ResetApiTable() {
    Entry<BRVX_EXPORT_TYPE(brvx_done)>(kDone)();  // reaches the library whenever its row was bound
    for (ApiEntry* row = apiTable; row->name != nullptr; ++row) row->current = row->fallback;
}

int UnloadDeviceLibrary() {
    // With nothing loaded there is nothing to undo, and that counts as success.
    if (!libraryHandle) return 1;
    // The rows must leave the library before it is freed, or they would point into code that may
    // be gone.
    ResetApiTable();
    // On failure the handle is kept, so a later call can try again.
    if (!libraryHandle->free()) return 0;
    libraryHandle.reset();
    return 1;
}

namespace api {

// Inside this namespace the plain name means the wrapper, which is why the type macro writes
// ::name. Without a library this call gives -1, and the wrappers below give 0, their value for
// failure.
std::int32_t BrvxGetLastError(std::uint16_t device) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetLastError)>(kGetLastError)(device);
}
std::int32_t BrvxGetVersion(std::uint32_t* libraryVersion, std::uint32_t* driverVersion) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetVersion)>(kGetVersion)(libraryVersion, driverVersion);
}
std::int32_t BrvxCreate(std::uint16_t* device, BrvxWindowHandle window, std::uint32_t message) {
    return Entry<BRVX_EXPORT_TYPE(BrvxCreate)>(kCreate)(device, window, message);
}
std::int32_t BrvxClose(std::uint16_t device) {
    return Entry<BRVX_EXPORT_TYPE(BrvxClose)>(kClose)(device);
}
std::int32_t BrvxGetDevInfo(std::uint16_t device, BrvxDevInfo* info) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetDevInfo)>(kGetDevInfo)(device, info);
}
std::int32_t BrvxGetUnitType(std::uint16_t device, std::uint32_t* value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetUnitType)>(kGetUnitType)(device, value);
}
std::int32_t BrvxGetSwitchValue(std::uint16_t device, std::uint32_t* value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetSwitchValue)>(kGetSwitchValue)(device, value);
}
std::int32_t BrvxGetDirections(std::uint16_t device, std::uint32_t* value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetDirections)>(kGetDirections)(device, value);
}
std::int32_t BrvxSetDirections(std::uint16_t device, std::uint32_t directions) {
    return Entry<BRVX_EXPORT_TYPE(BrvxSetDirections)>(kSetDirections)(device, directions);
}
std::int32_t BrvxInPort(std::uint16_t device, std::uint32_t port, std::uint8_t* value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxInPort)>(kInPort)(device, port, value);
}
std::int32_t BrvxOutPort(std::uint16_t device, std::uint32_t port, std::uint8_t value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxOutPort)>(kOutPort)(device, port, value);
}
std::int32_t BrvxSetWdt(std::uint16_t device, std::uint8_t cycle) {
    return Entry<BRVX_EXPORT_TYPE(BrvxSetWdt)>(kSetWdt)(device, cycle);
}
std::int32_t BrvxResetWdt(std::uint16_t device) {
    return Entry<BRVX_EXPORT_TYPE(BrvxResetWdt)>(kResetWdt)(device);
}
std::int32_t BrvxSetDefaultOutput(std::uint16_t device, std::uint32_t port, std::uint8_t value) {
    return Entry<BRVX_EXPORT_TYPE(BrvxSetDefaultOutput)>(kSetDefaultOutput)(device, port, value);
}
std::int32_t BrvxGetWdtStatus(std::uint16_t device, std::uint8_t* status) {
    return Entry<BRVX_EXPORT_TYPE(BrvxGetWdtStatus)>(kGetWdtStatus)(device, status);
}
std::int32_t BrvxSetTrgCond(std::uint16_t device, std::uint32_t port, BrvxTrgCond* condition) {
    return Entry<BRVX_EXPORT_TYPE(BrvxSetTrgCond)>(kSetTrgCond)(device, port, condition);
}
std::int32_t BrvxSetFilter(std::uint16_t device, std::uint8_t interval, std::uint8_t count) {
    return Entry<BRVX_EXPORT_TYPE(BrvxSetFilter)>(kSetFilter)(device, interval, count);
}
std::int32_t BrvxReadFilterData(std::uint16_t device, std::uint32_t port, std::uint8_t* data) {
    return Entry<BRVX_EXPORT_TYPE(BrvxReadFilterData)>(kReadFilterData)(device, port, data);
}

}  // namespace api
}  // namespace console
