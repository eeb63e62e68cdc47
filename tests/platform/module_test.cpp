#include "brevonix/platform/module.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/system_check.h"
#include "brevonix/platform/test_seams.h"
#include "wire_peer.h"

using namespace brvx::platform;

namespace {

TEST(LoadedModule, ALibraryWhoseAttachFailsIsRefused) {
    brvx::test::testNamespace();
    overrideKernelReleaseForTesting("2.4.0");
    EXPECT_FALSE(LoadedModule::load(BREVONIX_LIBRARY_FILE));
    EXPECT_EQ(lastError(), kErrorAppWrongOs);
    overrideKernelReleaseForTesting(std::nullopt);

    auto module = LoadedModule::load(BREVONIX_LIBRARY_FILE);
    ASSERT_TRUE(module);
    EXPECT_NE(module->symbol("BrvxGetLastError"), nullptr);
    EXPECT_EQ(module->symbol("LibraryAttach"), nullptr);
    EXPECT_TRUE(module->free());
}

TEST(LoadedModule, AMissingFileIsAFailedLoad) {
    EXPECT_FALSE(LoadedModule::load("libbrevonix-does-not-exist.so"));
    EXPECT_NE(lastError(), 0u);
}

TEST(Module, KnowsItsOwnFileAndTheSystemDirectory) {
    auto name = moduleFileName(moduleContaining(reinterpret_cast<const void*>(&systemDirectory)));
    ASSERT_TRUE(name);
    EXPECT_NE(name->find("libbrevonix-platform.so"), std::string::npos);
    ::unsetenv("BREVONIX_SYSTEM_DIR");
    auto beside = systemDirectory();
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, name->substr(0, name->rfind('/')) + "/brevonix");
    ::setenv("BREVONIX_SYSTEM_DIR", "/opt/sys", 1);
    EXPECT_EQ(systemDirectory(), "/opt/sys");
}

}  // namespace
