// Connects the library to its loader: attach when the module is loaded, detach when it goes.
#include "brevonix/platform/module.h"
#include "load.h"

namespace {

bool attached = false;

__attribute__((constructor)) void OnModuleLoad() {
    auto self = brvx::platform::ModuleContaining(reinterpret_cast<const void*>(&OnModuleLoad));
    attached = brvx::lib::LibraryAttach(self);
    brvx::platform::ReportModuleAttach(self, attached);
}

__attribute__((destructor)) void OnModuleUnload() {
    if (attached) brvx::lib::LibraryDetach();
    attached = false;
}

}  // namespace
