// Modules (shared objects): their own handle and file name, the system directory, run-time
// loading, and the attach/detach protocol between a module and whoever loads it.
//
// A module runs its attach from a load-time constructor and reports the outcome with
// ReportModuleAttach(). Loaded through LoadedModule::load(), a failed attach makes the load fail
// (the module is unloaded again and LastError() tells why). Linked directly into a program, or
// loaded by another loader (dlopen, a language's foreign-function module), the module stays
// loaded and must fail every call with a code of its own: the host program goes on, and nothing
// is printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// Opaque: the base address of a loaded module.
using ModuleHandle = const void*;

// The module that contains this address.
BRVX_PLATFORM_API ModuleHandle ModuleContaining(const void* address);
// Its file name, or nothing.
BRVX_PLATFORM_API std::optional<std::string> ModuleFileName(ModuleHandle module);

// $BREVONIX_SYSTEM_DIR, else the folder "brevonix" beside the platform library, as a path of this
// system. Nothing when neither can be had.
BRVX_PLATFORM_API std::optional<std::string> SystemDirectory();

// Called by a module's load-time constructor with the outcome of its attach.
BRVX_PLATFORM_API void ReportModuleAttach(ModuleHandle module, bool attached);

class BRVX_PLATFORM_API LoadedModule {
  public:
    // Loads by file name (the normal search order applies to a plain name). Null on failure.
    static std::unique_ptr<LoadedModule> load(const std::string& fileName);
    ~LoadedModule();  // unloads when free() was not called or failed
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* symbol(const char* name) const;
    // False when the platform refused; the module then stays loaded.
    bool free();

  private:
    explicit LoadedModule(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace brvx::platform
