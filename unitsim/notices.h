// The notice descriptors the openers of one unit handed over, by connection. A connection that
// handed one over is signalled (the descriptor's counter goes up by one) whenever its trigger
// status gains a flag, and once more when the driver ends the connection, so that a waiter learns
// of the hang-up without asking. Used under the unit's lock.
#pragma once

#include <map>

namespace brvx::sim {

class NoticeDescriptors {
  public:
    NoticeDescriptors() = default;
    ~NoticeDescriptors();
    NoticeDescriptors(const NoticeDescriptors&) = delete;
    NoticeDescriptors& operator=(const NoticeDescriptors&) = delete;

    // The connection's descriptor from now on; an earlier one is closed. Takes ownership.
    void hand(unsigned connection, int fd);
    bool holds(unsigned connection) const { return fds_.count(connection) != 0; }
    // Signals the connection's descriptor, if it handed one over.
    void signal(unsigned connection) const;
    // The connection has ended: its descriptor is signalled a last time and closed.
    void hangUp(unsigned connection);

  private:
    std::map<unsigned, int> fds_;
};

}  // namespace brvx::sim
