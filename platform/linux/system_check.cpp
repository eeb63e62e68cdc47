/*
 * Decides whether the running kernel is at least 2.6.27, taking the release from uname() unless a
 * test has set its own string. The override is copied under its lock, and the comparison then
 * works on the copy.
 */
#include "brevonix/platform/system_check.h"

#include <sys/utsname.h>

#include <cstdio>
#include <mutex>

#include "brevonix/platform/test_seams.h"
#include "errno_error.h"

namespace brvx::platform {
namespace {

// SEQPACKET Unix sockets, robust process-shared mutexes, inotify_init1 and MSG_NOSIGNAL are all
// there from 2.6.27 on.
constexpr int kMinimumMajor = 2;
constexpr int kMinimumMinor = 6;
constexpr int kMinimumPatch = 27;

std::mutex overrideLock;
std::optional<std::string> releaseOverride;

// A later part counts only when the earlier ones are equal, so 3.0 passes whatever its patch and
// 2.6.26 fails.
bool IsSupportedRelease(const std::string& release) {
    int major = 0, minor = 0, patch = 0;
    // Two numbers are enough: "6.1-rc3" leaves patch at 0.
    if (std::sscanf(release.c_str(), "%d.%d.%d", &major, &minor, &patch) < 2) return false;
    if (major != kMinimumMajor) return major > kMinimumMajor;
    if (minor != kMinimumMinor) return minor > kMinimumMinor;
    return patch >= kMinimumPatch;
}

}  // namespace

void OverrideKernelReleaseForTesting(std::optional<std::string> release) {
    std::lock_guard lock(overrideLock);
    releaseOverride = std::move(release);
}

bool CheckPlatform() {
    std::string release;
    {
        std::lock_guard lock(overrideLock);
        if (releaseOverride) release = *releaseOverride;
    }
    if (release.empty()) {
        utsname system{};
        if (uname(&system) != 0) {
            linux_impl::RecordErrno();
            return false;
        }
        release = system.release;
    }
    if (IsSupportedRelease(release)) return true;
    SetLastError(kErrorAppWrongOs);
    return false;
}

}  // namespace brvx::platform
