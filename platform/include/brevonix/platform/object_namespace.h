// The directory that holds the device files and named objects of one user's BREVONIX world.
//
// It is $BREVONIX_NAMESPACE when set, else $XDG_RUNTIME_DIR/brevonix, else /tmp/brevonix-<uid>.
// It is created owner-only when missing. The default directory must be the user's own: owned by
// them, not setgid and not writable by group or others, so that nobody else can make it first and
// plant device files or mutexes in it. A station directory (setgid, of one of the user's groups,
// closed to others) is accepted only when named in BREVONIX_NAMESPACE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// The checked namespace directory, or nothing (with the reason in LastError()).
BRVX_PLATFORM_API std::optional<std::string> ObjectNamespace();

// Why the calling thread's last ObjectNamespace() refused the directory, in a sentence for a
// message ("/tmp/brevonix-1000 belongs to user 1001, not to you ..."); empty after a success.
BRVX_PLATFORM_API std::string NamespaceRefusal();

// The group of the station namespace in use; nothing for a private namespace or a refused one.
BRVX_PLATFORM_API std::optional<unsigned> StationGroup();

// Where the device path "\\.\NAME" lives in the namespace: "<namespace>/NAME". Nothing for a path
// of another form or a name that could leave the directory.
BRVX_PLATFORM_API std::optional<std::string> DeviceFilePath(std::string_view devicePath);

// The file that backs the named object NAME ("a/b/c" style names are flattened safely).
BRVX_PLATFORM_API std::optional<std::string> NamedObjectPath(std::string_view name);

}  // namespace brvx::platform
