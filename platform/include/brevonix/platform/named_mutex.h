// A mutex shared by name between all processes of one namespace.
//
// The mutex lives in a small file mapping in the namespace and survives its owner: when a process
// dies holding it, the next waiter is told so (Abandoned). Our policy for that case is to make
// the mutex consistent and release it at once, so that a killed process never wedges a unit for
// everybody; the waiter treats the wait as failed and does not own the mutex afterwards.
#pragma once

#include <memory>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

enum class WaitResult { Acquired, Abandoned, Failed };

class BRVX_PLATFORM_API NamedMutex {
  public:
    // Opens the mutex of this name, creating it race-free when no process has yet.
    // Null on failure, with the reason in lastError().
    static std::unique_ptr<NamedMutex> open(std::string_view name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits without a time limit. Only Acquired hands the mutex over.
    WaitResult wait();
    void release();

    struct Shared;

  private:
    explicit NamedMutex(Shared* shared) : shared_(shared) {}
    Shared* shared_;
};

// Holds a mutex for a scope when the wait handed it over.
class MutexHold {
  public:
    explicit MutexHold(NamedMutex& mutex) : mutex_(mutex), result_(mutex.wait()) {}
    ~MutexHold() {
        if (acquired()) mutex_.release();
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    bool acquired() const { return result_ == WaitResult::Acquired; }

  private:
    NamedMutex& mutex_;
    WaitResult result_;
};

}  // namespace brvx::platform
