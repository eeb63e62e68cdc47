#include "brevonix/platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "errno_error.h"

namespace brvx::platform {
namespace {

using linux_impl::RecordError;

// Set while LoadedModule::load() runs dlopen on this thread: constructors of the module being
// loaded report to it instead of ending the program.
struct LoadInProgress {
    bool active = false;
    bool failed = false;
    std::uint32_t error = 0;
};
thread_local LoadInProgress loadInProgress;

std::string FolderOf(const std::string& file) {
    auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The run path of the main program (DT_RUNPATH, else DT_RPATH), with $ORIGIN expanded.
std::vector<std::string> ProgramRunPath() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
                auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr +
                                                                   info->dlpi_phdr[i].p_vaddr);
                const char* strings = nullptr;
                ElfW(Xword) runpath = 0, rpath = 0;
                bool hasRunpath = false, hasRpath = false;
                for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
                    if (entry->d_tag == DT_STRTAB)
                        strings = reinterpret_cast<const char*>(entry->d_un.d_ptr);
                    if (entry->d_tag == DT_RUNPATH) runpath = entry->d_un.d_val, hasRunpath = true;
                    if (entry->d_tag == DT_RPATH) rpath = entry->d_un.d_val, hasRpath = true;
                }
                if (strings && (hasRunpath || hasRpath))
                    *static_cast<std::string*>(out) = strings + (hasRunpath ? runpath : rpath);
            }
            return 1;  // the first object is the main program
        },
        &found);
    std::vector<std::string> directories;
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string origin =
        length > 0 ? FolderOf(std::string(exe, static_cast<std::size_t>(length))) : ".";
    std::stringstream list(found);
    for (std::string directory; std::getline(list, directory, ':');) {
        for (std::size_t at; (at = directory.find("$ORIGIN")) != std::string::npos;)
            directory.replace(at, 7, origin);
        if (!directory.empty()) directories.push_back(directory);
    }
    return directories;
}

// A plain file name is looked for in the program's own run path first, then as the dynamic
// loader looks for libraries (LD_LIBRARY_PATH, the cache, the system folders). The run path is
// searched here rather than left to dlopen, whose notion of the caller tools may change.
void* OpenLibrary(const std::string& fileName) {
    if (fileName.find('/') == std::string::npos) {
        for (const std::string& directory : ProgramRunPath()) {
            std::string candidate = directory + "/" + fileName;
            if (access(candidate.c_str(), F_OK) != 0) continue;
            if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        }
    }
    return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

ModuleHandle ModuleContaining(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

std::optional<std::string> ModuleFileName(ModuleHandle module) {
    Dl_info info{};
    if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr ||
        *info.dli_fname == '\0') {
        RecordError(ENOENT);
        return std::nullopt;
    }
    // A directly linked main program may be named relative to the start-up directory.
    char resolved[4096];
    if (realpath(info.dli_fname, resolved) != nullptr) return std::string(resolved);
    return std::string(info.dli_fname);
}

std::optional<std::string> SystemDirectory() {
    if (const char* chosen = std::getenv("BREVONIX_SYSTEM_DIR"); chosen && *chosen)
        return std::string(chosen);
    auto self = ModuleFileName(ModuleContaining(reinterpret_cast<const void*>(&SystemDirectory)));
    if (!self) return std::nullopt;
    return FolderOf(*self) + "/brevonix";
}

void ReportModuleAttach(ModuleHandle, bool attached) {
    if (attached) return;
    if (loadInProgress.active) {
        loadInProgress.failed = true;
        loadInProgress.error = LastError();
    }
}

std::unique_ptr<LoadedModule> LoadedModule::load(const std::string& fileName) {
    loadInProgress = LoadInProgress{true, false, 0};
    void* handle = OpenLibrary(fileName);
    LoadInProgress outcome = loadInProgress;
    loadInProgress = LoadInProgress{};
    if (handle == nullptr) {
        RecordError(outcome.failed ? static_cast<int>(outcome.error) : ENOENT);
        return nullptr;
    }
    if (outcome.failed) {
        dlclose(handle);
        SetLastError(outcome.error);
        return nullptr;
    }
    return std::unique_ptr<LoadedModule>(new LoadedModule(handle));
}

LoadedModule::~LoadedModule() {
    if (handle_) dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
    return dlsym(handle_, name);
}

bool LoadedModule::free() {
    if (handle_ == nullptr) return true;
    if (dlclose(handle_) != 0) {
        RecordError(EINVAL);
        return false;
    }
    handle_ = nullptr;
    return true;
}

}  // namespace brvx::platform
