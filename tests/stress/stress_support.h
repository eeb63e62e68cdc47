// Shared by the reliability tests: forked workers, their reports, and the test's duration.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "child_process.h"

namespace brvx::stress {

// How long each load test runs: short in CI, longer with BREVONIX_STRESS_SECONDS.
inline double Seconds(double ciDefault) {
    const char* chosen = std::getenv("BREVONIX_STRESS_SECONDS");
    return chosen ? std::atof(chosen) : ciDefault;
}

// Figures that forked workers add up in memory shared with the test.
struct Figures {
    std::atomic<long> exchanges{0};
    std::atomic<long> provokedFailures{0};
    std::atomic<long> unexpectedFailures{0};
    std::atomic<long> unexpectedCode{0};       // the last unexpected code seen, for the message
    std::atomic<bool> disturbanceOver{false};  // set by the test when it stops pulling units
};

class SharedFigures {
  public:
    SharedFigures() {
        void* memory = mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        figures_ = new (memory) Figures();
    }
    ~SharedFigures() { munmap(figures_, sizeof(Figures)); }
    SharedFigures(const SharedFigures&) = delete;
    SharedFigures& operator=(const SharedFigures&) = delete;
    Figures* operator->() const { return figures_; }
    Figures& get() const { return *figures_; }

  private:
    Figures* figures_;
};

using test::Fork;
using test::Reap;

}  // namespace brvx::stress
