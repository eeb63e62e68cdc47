/*
 * Loads the built library in two ways and checks what each caller sees when its start-up is
 * refused. LoadedModule::load turns a refused attach into a failed load with an error code, while
 * a plain dlopen still yields a handle whose functions report failure by their results. The dlopen
 * case runs in a forked child, whose exit status and piped output carry the verdict back. The last
 * test checks how a module finds its own path and the system directory.
 */
#include "brevonix/platform/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "brevonix/platform/system_check.h"
#include "brevonix/platform/test_seams.h"
#include "wire_peer.h"

using namespace brvx::platform;

namespace {

TEST(LoadedModule, ALibraryWhoseAttachFailsIsRefused) {
    brvx::test::testNamespace();
    OverrideKernelReleaseForTesting("2.4.0");
    EXPECT_FALSE(LoadedModule::load(BREVONIX_LIBRARY_FILE));
    EXPECT_EQ(LastError(), kErrorAppWrongOs);
    // The override must go before the second load, which would otherwise be refused as well.
    OverrideKernelReleaseForTesting(std::nullopt);

    auto module = LoadedModule::load(BREVONIX_LIBRARY_FILE);
    ASSERT_TRUE(module);
    EXPECT_NE(module->symbol("BrvxGetLastError"), nullptr);
    EXPECT_EQ(module->symbol("LibraryAttach"), nullptr);
    EXPECT_TRUE(module->free());
}

// Loaded by another loader (dlopen, as a language's foreign-function module does) with a mutex
// file it must refuse: the host program lives on, nothing is printed, and calls fail with a code.
TEST(LoadedModule, AFailedAttachUnderAnotherLoaderLeavesTheHostAliveAndSilent) {
    brvx::test::testNamespace();
    auto refused = NamedObjectPath("brevonix/mutex/ioblock0");
    ASSERT_TRUE(refused);
    ASSERT_EQ(mkdir(refused->c_str(), 0700), 0);  // not a mutex file: refused
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        void* library = dlopen(BREVONIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        // Exit codes 10 to 13 each name the step that failed. _exit skips the exit handlers and
        // stdio buffers inherited from the test runner.
        if (!library) _exit(10);
        using Create = int32_t (*)(uint16_t*, const void*, uint32_t);
        using LastError = int32_t (*)(uint32_t);
        auto create = reinterpret_cast<Create>(dlsym(library, "BrvxCreate"));
        auto lastError = reinterpret_cast<LastError>(dlsym(library, "BrvxGetLastError"));
        auto init = reinterpret_cast<int32_t (*)()>(dlsym(library, "brvx_init"));
        if (!create || !lastError || !init) _exit(11);
        uint16_t device = 0;
        if (create(&device, nullptr, 0) != 0 || lastError(0xFFFF) != 1) _exit(12);
        if (init() != 0) _exit(13);
        dlclose(library);
        _exit(0);
    }
    // The parent's copy of the write end has to close, or the read loop would never see end of
    // file.
    close(output[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, got);
    close(output[0]);
    int status = 0;
    // Reaped after the pipe is drained, so a child with much to print cannot block on a full pipe.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(printed, "");
    rmdir(refused->c_str());
}

TEST(LoadedModule, AMissingFileIsAFailedLoad) {
    EXPECT_FALSE(LoadedModule::load("libbrevonix-does-not-exist.so"));
    EXPECT_NE(LastError(), 0u);
}

TEST(Module, KnowsItsOwnFileAndTheSystemDirectory) {
    // The address of a function identifies the library that holds it.
    auto name = ModuleFileName(ModuleContaining(reinterpret_cast<const void*>(&SystemDirectory)));
    ASSERT_TRUE(name);
    EXPECT_NE(name->find("libbrevonix-platform.so"), std::string::npos);
    ::unsetenv("BREVONIX_SYSTEM_DIR");
    auto beside = SystemDirectory();
    ASSERT_TRUE(beside);
    // Without the variable the directory is a sibling of the library: /a/lib.so gives /a/brevonix.
    EXPECT_EQ(*beside, name->substr(0, name->rfind('/')) + "/brevonix");
    ::setenv("BREVONIX_SYSTEM_DIR", "/opt/sys", 1);
    EXPECT_EQ(SystemDirectory(), "/opt/sys");
}

}  // namespace
