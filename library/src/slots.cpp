/*
 * Holds the library state in union storage initialised at compile time, before any dynamic
 * initialiser runs.
 */
#include "slots.h"

namespace brvx::lib {
namespace {

union StateStorage {
    constexpr StateStorage() : state() {}
    ~StateStorage() {}
    LibraryState state;
};

constinit StateStorage storage;

}  // namespace

LibraryState& TheLibraryState() {
    return storage.state;
}

}  // namespace brvx::lib
