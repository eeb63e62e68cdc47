// Waiting until one of several descriptors has something to read.
#pragma once

#include <initializer_list>

namespace brvx::tools {

// Waits up to timeoutMs (-1: without limit) until one of fds is readable (or at its end). Returns
// the position of the first such descriptor in fds, -1 when the time ran out or on failure.
int WaitReadable(std::initializer_list<int> fds, int timeoutMs);

}  // namespace brvx::tools
