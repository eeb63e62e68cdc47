#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// The replacements pair malloc with free themselves; the warning only sees the standard names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace brvx::test::detail {

void beginCounting() {
    allocations = 0;
    counting = true;
}

long endCounting() {
    counting = false;
    return allocations;
}

}  // namespace brvx::test::detail
