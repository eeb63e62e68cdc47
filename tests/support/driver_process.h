// The real simulated driver as a process of its own, controlled over its control socket: the one
// way the C++ tests start a driver process (the Python tests and scripts have theirs in the
// package's test fixture and scripts/lib/driver.sh). Tests that fork workers need it: a driver
// inside the test process would hand them copies of its sockets, which a separate process never
// does. BREVONIX_UNITSIM names the driver's program.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevonix/platform/clock.h"
#include "brevonix/platform/seqpacket.h"
#include "brevonix/protocol/names.h"
#include "child_process.h"
#include "waiting.h"
#include "wire_peer.h"

namespace brvx::test {

class DriverProcess {
  public:
    // options: further words of the serve command, such as "--wire-log", "65536".
    explicit DriverProcess(const std::string& units, std::vector<std::string> options = {})
        : dir_(testNamespace()) {
        std::vector<std::string> words{"brevonix-unitsim", "serve", "--units", units};
        words.insert(words.end(), options.begin(), options.end());
        pid_ = Fork([&] {
            if (!std::freopen("/dev/null", "w", stdout)) return 126;
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(BREVONIX_UNITSIM, argv.data());
            return 127;
        });
        if (!WaitUntil([&] { return std::filesystem::exists(controlPath()); }, 30000, 10))
            throw std::runtime_error("the driver did not start");
    }
    ~DriverProcess() { stop(); }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // One control request; returns the reply ("ok..." or "error: ...").
    std::string control(const std::string& request) {
        auto socket = platform::SeqpacketSocket::connect(controlPath());
        if (!socket || !socket->send(request.data(), request.size()) ||
            !socket->waitReadable(30000))
            return "error: no answer";
        std::string reply(65536, '\0');
        long got = socket->receive(reply.data(), reply.size());
        reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return reply;
    }
    // A number from the "stats" reply of a unit: "exchanges" or "interleavings".
    long stat(unsigned device, const std::string& name) {
        std::istringstream reply(control("stats " + std::to_string(device)));
        for (std::string word; reply >> word;)
            if (word == name && reply >> word) return std::stol(word);
        return -1;
    }
    // The driver's exit status after SIGTERM (0 for a clean stop).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        status_ = Reap(pid_, 10000);
        pid_ = 0;
        return status_;
    }
    pid_t pid() const { return pid_; }
    // Whether the control channel answered within 30 s of the start.
    bool answered() const { return std::filesystem::exists(controlPath()); }
    const std::string& dir() const { return dir_; }

  private:
    std::string controlPath() const { return dir_ + "/" + protocol::kControlSocketName; }
    std::string dir_;
    pid_t pid_ = 0;
    int status_ = 0;
};

}  // namespace brvx::test
