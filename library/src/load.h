// Preparing the library at load and releasing it at unload.
#pragma once

#include "brevonix/platform/module.h"

namespace brvx::lib {

enum class ModuleEvent { ProcessAttach, ProcessDetach };

// False when the system is unsupported (platform error 1151) or an object cannot be created.
bool LibraryAttach(platform::ModuleHandle module);
void LibraryDetach();

// The entry the module's load and unload notifications reach.
bool LibraryEntry(platform::ModuleHandle module, ModuleEvent event);

}  // namespace brvx::lib
