#include "notices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace brvx::sim {

NoticeDescriptors::~NoticeDescriptors() {
    for (const auto& [connection, fd] : fds_) ::close(fd);
}

void NoticeDescriptors::hand(unsigned connection, int fd) {
    // A signal must never hold up the unit: a counter that is full (nobody reads it) stays full.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto [it, added] = fds_.try_emplace(connection, fd);
    if (added) return;
    ::close(it->second);
    it->second = fd;
}

void NoticeDescriptors::signal(unsigned connection) const {
    auto it = fds_.find(connection);
    if (it == fds_.end()) return;
    const std::uint64_t one = 1;
    // A descriptor that takes no eight-byte count (not an eventfd) just gets no notices.
    [[maybe_unused]] ssize_t written = ::write(it->second, &one, sizeof one);
}

void NoticeDescriptors::hangUp(unsigned connection) {
    auto it = fds_.find(connection);
    if (it == fds_.end()) return;
    signal(connection);
    ::close(it->second);
    fds_.erase(it);
}

}  // namespace brvx::sim
