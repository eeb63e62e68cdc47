/*
 * Checks how the namespace directory is chosen, created and vetted, and how device and object
 * names become paths inside it. The fixture names a path that does not exist yet, so a test
 * decides what ObjectNamespace finds there: nothing, a directory of some mode, or a plain file.
 * The environment is consulted anew on later calls, which lets a test switch directories halfway.
 * A refusal shows as an empty result with the reason in LastError.
 */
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
    // Puts the base directory back for tests that run later in the same process.
    void TearDown() override { ::setenv("BREVONIX_NAMESPACE", base_.c_str(), 1); }
    std::string inner() const { return base_ + "/inner"; }
    std::string base_;
};

TEST_F(NamespaceTest, IsCreatedOwnerOnlyWhenMissing) {
    auto dir = ObjectNamespace();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, inner());
    struct stat info {};
    ASSERT_EQ(stat(dir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(NamespaceTest, RefusesADirectoryOthersCanWrite) {
    ASSERT_EQ(mkdir(inner().c_str(), 0700), 0);
    // 0720 and 0702 each add a single write bit, so either one alone must be enough for a refusal.
    for (mode_t mode : {0777, 0720, 0702}) {
        // chmod is not subject to the umask, which could strip these write bits from a mode given
        // to mkdir.
        chmod(inner().c_str(), mode);
        // Cleared so that EPERM must come from this round and not from the one before.
        SetLastError(0);
        EXPECT_FALSE(ObjectNamespace()) << std::oct << mode;
        EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EPERM));
        EXPECT_FALSE(DeviceFilePath("\\\\.\\BrevonixDevice0"));
    }
    chmod(inner().c_str(), 0755);  // readable by others is fine, writable is not
    EXPECT_TRUE(ObjectNamespace());
}

TEST_F(NamespaceTest, RefusesAFileInPlaceOfTheDirectory) {
    std::ofstream(inner()) << "x";
    EXPECT_FALSE(ObjectNamespace());
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ENOTDIR));
}

TEST_F(NamespaceTest, DevicePathsMapIntoTheNamespaceAndNowhereElse) {
    EXPECT_EQ(DeviceFilePath("\\\\.\\BrevonixDevice10"), inner() + "/BrevonixDevice10");
    // Refused are a missing or different prefix, an empty name, "..", and a separator of either
    // kind within the name.
    for (const char* bad : {"BrevonixDevice1", "\\\\.\\", "\\\\.\\..", "\\\\.\\a/b", "\\\\.\\a\\b",
                            "/tmp/x", "\\\\?\\BrevonixDevice1"})
        EXPECT_FALSE(DeviceFilePath(bad)) << bad;
}

TEST_F(NamespaceTest, NamedObjectsGetDistinctFlatFiles) {
    auto a = NamedObjectPath("brevonix/mutex/ioblock1");
    auto b = NamedObjectPath("brevonix/mutex/ioblock10");
    // This is the first name with its slashes turned into underscores, so a mapping that merely
    // did that would make the two collide.
    auto c = NamedObjectPath("brevonix_mutex_ioblock1");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *c);
    // The last slash sits right after the directory, so the file lies directly in it: for a
    // 10-character directory the slash is at index 10.
    EXPECT_EQ(a->rfind('/'), inner().size());
    EXPECT_EQ(NamedObjectPath("../../etc")->rfind('/'), inner().size());
}

// The default directory ($XDG_RUNTIME_DIR/brevonix here, /tmp/brevonix-<uid> without it) must be
// the user's own; the same directory named in BREVONIX_NAMESPACE may be a station.
TEST_F(NamespaceTest, TheDefaultDirectoryMustBeTheUsersOwn) {
    const std::string runtime = inner(), dir = runtime + "/brevonix";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const char* previousRuntime = std::getenv("XDG_RUNTIME_DIR");
    // Copied because a later setenv may invalidate the pointer getenv returned. The pointer itself
    // then serves only to tell whether the variable was set.
    std::string savedRuntime = previousRuntime ? previousRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool defaultAccepted, namedAccepted;
        const char* why;
    };
    const uid_t me = getuid(), other = me == 0 ? 4242 : me;
    const Case cases[] = {
        {"ours, owner-only", 0700, me, true, true, ""},
        {"ours, setgid", 02700, me, false, true, "is a setgid (station) directory"},
        {"ours, a station of our group", 02770, me, false, true, "is a setgid (station) directory"},
        {"ours, group-writable", 0770, me, false, false, "writable by group or others"},
        {"another user's", 0700, other, false, false, "belongs to user 4242, not to you"},
    };
    for (const Case& c : cases) {
        if (c.owner != me && me != 0) continue;  // only root can give a directory away
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, getgid()), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        ::unsetenv("BREVONIX_NAMESPACE");
        auto found = ObjectNamespace();
        EXPECT_EQ(found.has_value(), c.defaultAccepted) << c.name;
        EXPECT_NE(NamespaceRefusal().find(c.why), std::string::npos)
            << c.name << ": " << NamespaceRefusal();
        if (!c.defaultAccepted) {
            EXPECT_EQ(LastError(), static_cast<std::uint32_t>(EPERM)) << c.name;
        }
        ::setenv("BREVONIX_NAMESPACE", dir.c_str(), 1);
        EXPECT_EQ(ObjectNamespace().has_value(), c.namedAccepted) << c.name << " named";
        // A station needs both acceptance and the setgid bit: 02770 has a group, 0700 is accepted
        // without one, and 0770 is refused.
        EXPECT_EQ(StationGroup().has_value(), c.namedAccepted && (c.mode & S_ISGID) != 0) << c.name;
        // Removed so that the next row's mkdir finds the path free.
        ASSERT_EQ(rmdir(dir.c_str()), 0);
    }
    if (previousRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
