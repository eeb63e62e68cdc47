/*
 * Wraps poll() so that the earliest ready descriptor in the caller's list wins, which makes the
 * list's order a priority.
 */
#include "brevonix/tools/readiness.h"

#include <poll.h>

#include <array>
#include <cerrno>

namespace brvx::tools {

int WaitReadable(std::initializer_list<int> fds, int timeoutMs) {
    std::array<pollfd, 8> entries{};
    std::size_t count = 0;
    for (int fd : fds)
        if (count < entries.size()) entries[count++] = pollfd{fd, POLLIN, 0};
    for (;;) {
        int ready = poll(entries.data(), count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        // Any event counts, not just POLLIN: a hang-up or error is also reported, so the caller's
        // next read meets it.
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].revents != 0) return static_cast<int>(i);
        return -1;
    }
}

}  // namespace brvx::tools
