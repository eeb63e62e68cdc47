// The device library, loaded when the first command needs it instead of linked to the tool, so
// that a missing library, or one that refuses to start (an unusable namespace, for one), is a
// message with its reason and the tool's own exit code rather than the dynamic loader's 127.
//
// The tool's code calls the exports by their names in brevonix.h; the definitions below forward
// each to the loaded library. Their types are taken from the header's declarations.
#include "library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brevonix.h"
#include "brevonix/platform/last_error.h"
#include "brevonix/platform/module.h"
#include "brevonix/platform/object_namespace.h"
#include "unit.h"

namespace brvx::cli {
namespace {

constexpr const char* kLibraryFile = "libbrevonix.so.1";

std::unique_ptr<platform::LoadedModule>& Library() {
    static std::unique_ptr<platform::LoadedModule> library;
    return library;
}

[[noreturn]] void CannotStart(const std::string& reason) {
    throw CommandError(kExitCannotStart, reason);
}

}  // namespace

void ThrowNamespaceRefused(std::uint32_t error) {
    const char* chosen = std::getenv("BREVONIX_NAMESPACE");
    std::string which = chosen && *chosen ? "'" + std::string(chosen) + "'" : "the default one";
    std::string why = platform::NamespaceRefusal();
    if (why.empty())
        why =
            "it must be a directory of yours that others cannot write, or a station namespace "
            "of one of your groups named in BREVONIX_NAMESPACE";
    CannotStart("the namespace directory (" + which +
                ") cannot be used: " + std::strerror(static_cast<int>(error)) + "; " + why);
}

void LoadLibrary() {
    if (Library()) return;
    // The library makes its named objects in the namespace when it loads: a namespace it would
    // refuse is said here first, with its reason.
    if (!platform::ObjectNamespace()) ThrowNamespaceRefused(platform::LastError());
    dlerror();
    Library() = platform::LoadedModule::load(kLibraryFile);
    if (Library()) return;
    std::uint32_t error = platform::LastError();
    // The loader's own words when the file could not be loaded at all; none when it loaded and
    // then refused to start.
    if (const char* loader = dlerror())
        CannotStart(std::string("cannot load the device library: ") + loader +
                    " (install it, or set LD_LIBRARY_PATH to its folder)");
    CannotStart(std::string("the device library ") + kLibraryFile + " could not start: error " +
                std::to_string(error) + " (" + std::strerror(static_cast<int>(error)) + ")");
}

void* LibrarySymbol(const char* name) {
    LoadLibrary();
    void* symbol = Library()->symbol(name);
    if (!symbol)
        CannotStart(std::string("the device library ") + kLibraryFile + " has no " + name +
                    ": is it an older version?");
    return symbol;
}

}  // namespace brvx::cli

// One forwarding definition per export the tool uses, each resolved on its first call.
#define BRVX_FORWARD(name)                                                                         \
    template <typename... Args>                                                                    \
    static auto Forward_##name(Args... args) {                                                     \
        static auto target = reinterpret_cast<decltype(&::name)>(brvx::cli::LibrarySymbol(#name)); \
        return target(args...);                                                                    \
    }

BRVX_FORWARD(BrvxGetLastError)
BRVX_FORWARD(BrvxGetVersion)
BRVX_FORWARD(BrvxCreate)
BRVX_FORWARD(BrvxClose)
BRVX_FORWARD(BrvxGetDevInfo)
BRVX_FORWARD(BrvxGetUnitType)
BRVX_FORWARD(BrvxGetSwitchValue)
BRVX_FORWARD(BrvxGetDirections)
BRVX_FORWARD(BrvxSetDirections)
BRVX_FORWARD(BrvxInPort)
BRVX_FORWARD(BrvxOutPort)
BRVX_FORWARD(BrvxSetWdt)
BRVX_FORWARD(BrvxResetWdt)
BRVX_FORWARD(BrvxSetDefaultOutput)
BRVX_FORWARD(BrvxGetWdtStatus)
BRVX_FORWARD(BrvxSetTrgCond)
BRVX_FORWARD(BrvxSetFilter)

extern "C" {
int32_t BrvxGetLastError(uint32_t device) {
    return Forward_BrvxGetLastError(device);
}
int32_t BrvxGetVersion(uint32_t* library, uint32_t* driver) {
    return Forward_BrvxGetVersion(library, driver);
}
int32_t BrvxCreate(uint16_t* device, BrvxWindowHandle window, uint32_t message) {
    return Forward_BrvxCreate(device, window, message);
}
int32_t BrvxClose(uint32_t device) {
    return Forward_BrvxClose(device);
}
int32_t BrvxGetDevInfo(uint32_t device, BrvxDevInfo* info) {
    return Forward_BrvxGetDevInfo(device, info);
}
int32_t BrvxGetUnitType(uint32_t device, uint32_t* value) {
    return Forward_BrvxGetUnitType(device, value);
}
int32_t BrvxGetSwitchValue(uint32_t device, uint32_t* value) {
    return Forward_BrvxGetSwitchValue(device, value);
}
int32_t BrvxGetDirections(uint32_t device, uint32_t* value) {
    return Forward_BrvxGetDirections(device, value);
}
int32_t BrvxSetDirections(uint32_t device, uint32_t directions) {
    return Forward_BrvxSetDirections(device, directions);
}
int32_t BrvxInPort(uint32_t device, uint32_t port, uint8_t* value) {
    return Forward_BrvxInPort(device, port, value);
}
int32_t BrvxOutPort(uint32_t device, uint32_t port, uint32_t value) {
    return Forward_BrvxOutPort(device, port, value);
}
int32_t BrvxSetWdt(uint32_t device, uint8_t cycle) {
    return Forward_BrvxSetWdt(device, cycle);
}
int32_t BrvxResetWdt(uint32_t device) {
    return Forward_BrvxResetWdt(device);
}
int32_t BrvxSetDefaultOutput(uint32_t device, uint32_t port, uint8_t value) {
    return Forward_BrvxSetDefaultOutput(device, port, value);
}
int32_t BrvxGetWdtStatus(uint32_t device, uint8_t* status) {
    return Forward_BrvxGetWdtStatus(device, status);
}
int32_t BrvxSetTrgCond(uint32_t device, uint32_t port, const BrvxTrgCond* condition) {
    return Forward_BrvxSetTrgCond(device, port, condition);
}
int32_t BrvxSetFilter(uint32_t device, uint8_t interval, uint8_t count) {
    return Forward_BrvxSetFilter(device, interval, count);
}
}
