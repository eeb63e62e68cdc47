// Counts the heap allocations the calling thread makes while a count is open. Linking this file's
// library replaces the process's global operator new and delete.
#pragma once

namespace brvx::test {

// The allocations this thread made in body(); other threads' allocations do not count.
template <typename Body>
long countAllocations(Body&& body);

namespace detail {
void beginCounting();
long endCounting();
}  // namespace detail

template <typename Body>
long countAllocations(Body&& body) {
    detail::beginCounting();
    body();
    return detail::endCounting();
}

}  // namespace brvx::test
