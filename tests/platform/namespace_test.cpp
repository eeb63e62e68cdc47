#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "brevonix/platform/last_error.h"
#include "brevonix/platform/object_namespace.h"
#include "wire_peer.h"

using namespace brvx::platform;

namespace {

// Points the namespace at a fresh path below the launcher's directory for one test.
class NamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = brvx::test::testNamespace();
        ::setenv("BREVONIX_NAMESPACE", (base_ + "/inner").c_str(), 1);
    }
    void TearDown() override { ::setenv("BREVONIX_NAMESPACE", base_.c_str(), 1); }
    std::string inner() const { return base_ + "/inner"; }
    std::string base_;
};

TEST_F(NamespaceTest, IsCreatedOwnerOnlyWhenMissing) {
    auto dir = objectNamespace();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, inner());
    struct stat info {};
    ASSERT_EQ(stat(dir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(NamespaceTest, RefusesADirectoryOthersCanWrite) {
    ASSERT_EQ(mkdir(inner().c_str(), 0700), 0);
    for (mode_t mode : {0777, 0720, 0702}) {
        chmod(inner().c_str(), mode);
        setLastError(0);
        EXPECT_FALSE(objectNamespace()) << std::oct << mode;
        EXPECT_EQ(lastError(), static_cast<std::uint32_t>(EPERM));
        EXPECT_FALSE(deviceFilePath("\\\\.\\BrevonixDevice0"));
    }
    chmod(inner().c_str(), 0755);  // readable by others is fine, writable is not
    EXPECT_TRUE(objectNamespace());
}

TEST_F(NamespaceTest, RefusesAFileInPlaceOfTheDirectory) {
    std::ofstream(inner()) << "x";
    EXPECT_FALSE(objectNamespace());
    EXPECT_EQ(lastError(), static_cast<std::uint32_t>(ENOTDIR));
}

TEST_F(NamespaceTest, DevicePathsMapIntoTheNamespaceAndNowhereElse) {
    EXPECT_EQ(deviceFilePath("\\\\.\\BrevonixDevice10"), inner() + "/BrevonixDevice10");
    for (const char* bad : {"BrevonixDevice1", "\\\\.\\", "\\\\.\\..", "\\\\.\\a/b", "\\\\.\\a\\b",
                            "/tmp/x", "\\\\?\\BrevonixDevice1"})
        EXPECT_FALSE(deviceFilePath(bad)) << bad;
}

TEST_F(NamespaceTest, NamedObjectsGetDistinctFlatFiles) {
    auto a = namedObjectPath("brevonix/mutex/ioblock1");
    auto b = namedObjectPath("brevonix/mutex/ioblock10");
    auto c = namedObjectPath("brevonix_mutex_ioblock1");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(a->rfind('/'), inner().size());
    EXPECT_EQ(namedObjectPath("../../etc")->rfind('/'), inner().size());
}

}  // namespace
