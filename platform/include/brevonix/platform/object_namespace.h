// The directory that holds the device files and named objects of one user's BREVONIX world.
//
// It is $BREVONIX_NAMESPACE when set, else $XDG_RUNTIME_DIR/brevonix, else /tmp/brevonix-<uid>.
// It is created owner-only when missing; a directory owned by another user or writable by group
// or others is refused, so that nobody else can plant device files or mutexes in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

// The checked namespace directory, or nothing (with the reason in lastError()).
BRVX_PLATFORM_API std::optional<std::string> objectNamespace();

// Where the device path "\\.\NAME" lives in the namespace: "<namespace>/NAME". Nothing for a path
// of another form or a name that could leave the directory.
BRVX_PLATFORM_API std::optional<std::string> deviceFilePath(std::string_view devicePath);

// The file that backs the named object NAME ("a/b/c" style names are flattened safely).
BRVX_PLATFORM_API std::optional<std::string> namedObjectPath(std::string_view name);

}  // namespace brvx::platform
