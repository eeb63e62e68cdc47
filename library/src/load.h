// Preparing the library at load and releasing it at unload.
#pragma once

#include "brevonix/platform/module.h"

namespace brvx::lib {

// False when the system is unsupported (platform error 1151) or an object cannot be created.
bool LibraryAttach(platform::ModuleHandle module);
void LibraryDetach();

}  // namespace brvx::lib
