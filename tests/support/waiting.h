// Waiting in tests: for a condition, polled within a bound that only catches a hang, and for the
// memory a process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace brvx::test {

// Polls condition every intervalMs until it holds or timeoutMs have passed; whether it held.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 30000, int intervalMs = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    return true;
}

// A process's resident memory in KiB (VmRSS in /proc/PID/status), or -1 when it cannot be read.
inline long ResidentKiB(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace brvx::test
