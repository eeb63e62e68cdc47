// The time a simulated unit runs on: the real monotonic clock, or one a test moves by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace brvx::sim {

class SimClock {
  public:
    virtual ~SimClock() = default;
    virtual std::uint64_t nowMicros() const = 0;
};

class SteadyClock final : public SimClock {
  public:
    std::uint64_t nowMicros() const override;
};

class ManualClock final : public SimClock {
  public:
    std::uint64_t nowMicros() const override { return now_.load(); }
    void advanceMicros(std::uint64_t micros) { now_ += micros; }
    void advanceMillis(std::uint64_t millis) { now_ += millis * 1000; }

  private:
    std::atomic<std::uint64_t> now_{1'000'000};
};

}  // namespace brvx::sim
