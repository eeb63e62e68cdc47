#include "brevonix/platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "brevonix/platform/last_error.h"
#include "errno_error.h"

namespace brvx::platform {
namespace {

using linux_impl::recordError;

// Set while LoadedModule::load() runs dlopen on this thread: constructors of the module being
// loaded report to it instead of ending the program.
struct LoadInProgress {
    bool active = false;
    bool failed = false;
    std::uint32_t error = 0;
};
thread_local LoadInProgress loadInProgress;

std::string folderOf(const std::string& file) {
    auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

std::string toBackslashes(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

ModuleHandle moduleContaining(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

std::optional<std::string> moduleFileName(ModuleHandle module) {
    Dl_info info{};
    if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr ||
        *info.dli_fname == '\0') {
        recordError(ENOENT);
        return std::nullopt;
    }
    // A directly linked main program may be named relative to the start-up directory.
    char resolved[4096];
    if (realpath(info.dli_fname, resolved) != nullptr) return std::string(resolved);
    return std::string(info.dli_fname);
}

std::optional<std::string> systemDirectory() {
    if (const char* chosen = std::getenv("BREVONIX_SYSTEM_DIR"); chosen && *chosen)
        return toBackslashes(chosen);
    auto self = moduleFileName(moduleContaining(reinterpret_cast<const void*>(&systemDirectory)));
    if (!self) return std::nullopt;
    return toBackslashes(folderOf(*self) + "/brevonix");
}

std::string nativePath(std::string_view path) {
    std::string native(path);
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

void reportModuleAttach(ModuleHandle module, bool attached) {
    if (attached) return;
    if (loadInProgress.active) {
        loadInProgress.failed = true;
        loadInProgress.error = lastError();
        return;
    }
    auto name = moduleFileName(module);
    std::fprintf(stderr, "%s: cannot initialise (error %u)\n", name ? name->c_str() : "library",
                 static_cast<unsigned>(lastError()));
    std::_Exit(127);
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& fileName) {
    loadInProgress = LoadInProgress{true, false, 0};
    void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    LoadInProgress outcome = loadInProgress;
    loadInProgress = LoadInProgress{};
    if (handle == nullptr) {
        recordError(outcome.failed ? static_cast<int>(outcome.error) : ENOENT);
        return nullptr;
    }
    if (outcome.failed) {
        dlclose(handle);
        setLastError(outcome.error);
        return nullptr;
    }
    return std::unique_ptr<LoadedModule>(new LoadedModule(handle));
}

LoadedModule::~LoadedModule() {
    if (handle_) dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const { return dlsym(handle_, name); }

bool LoadedModule::free() {
    if (handle_ == nullptr) return true;
    if (dlclose(handle_) != 0) {
        recordError(EINVAL);
        return false;
    }
    handle_ = nullptr;
    return true;
}

}  // namespace brvx::platform
