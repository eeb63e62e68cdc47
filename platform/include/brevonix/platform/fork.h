// What a process does around fork(): parts of the software that keep threads, locks or
// connections register handlers, so that a forked child starts from a state it can use.
//
// The child of a fork has only the thread that forked. Handlers run in the forking thread:
// `prepare` just before the fork (in reverse order of registration), `parent` and `child` just
// after it (in order of registration). A handler must not fork.
#pragma once

#include <cstdint>

#include "brevonix/platform/export.h"

namespace brvx::platform {

struct ForkHandlers {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Handlers stay registered until removed; a module removes its own before it is unloaded.
BRVX_PLATFORM_API void AddForkHandlers(const ForkHandlers& handlers);
BRVX_PLATFORM_API void RemoveForkHandlers(const ForkHandlers& handlers);

// Returns once no fork handler is running: a thread that a child handler starts calls it before
// it does anything that the child handlers registered after its own may still be setting up.
BRVX_PLATFORM_API void WaitForForkHandlers();

// Counts the forks this process descends from: a value kept from before a fork differs from the
// child's, so that an object can tell it was inherited.
BRVX_PLATFORM_API std::uint32_t ForkGeneration();

}  // namespace brvx::platform
