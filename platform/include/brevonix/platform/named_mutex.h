// A mutex shared by name between all processes of one namespace.
//
// The mutex lives in a small file mapping in the namespace and survives its owner: when a process
// dies holding it, the next waiter is told so (Abandoned). Our policy for that case is to make
// the mutex consistent and release it at once, so that a killed process never wedges a unit for
// everybody; the waiter treats the wait as failed and does not own the mutex afterwards.
//
// A mutex file carries the boot it was made in. A file from an earlier boot (whose lock word may
// name a process that no longer exists) and a damaged file (short, empty, not a mutex file) are
// replaced atomically; a file that is not ours to trust (another owner, open to others, a newer
// layout) is refused, with the reason in LastError() and nothing printed. A file of the first
// layout (no boot stamp) written since this boot began may be held by a process of the earlier
// release: its mutex is used where it lies, so that both releases lock the same one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "brevonix/platform/export.h"

namespace brvx::platform {

enum class WaitResult { Acquired, Abandoned, Failed, TimedOut };

class BRVX_PLATFORM_API NamedMutex {
  public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

    // Opens the mutex of this name, creating it race-free when no process has yet.
    // Null on failure, with the reason in LastError().
    static std::unique_ptr<NamedMutex> open(std::string_view name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits up to timeoutMs (kInfinite: without a limit). Only Acquired hands the mutex over.
    WaitResult wait(std::uint32_t timeoutMs = kInfinite);
    void release();

    struct Shared;

  private:
    NamedMutex(void* mapping, void* mutex, std::size_t mappingSize)
        : mapping_(mapping), mutex_(mutex), mappingSize_(mappingSize) {}
    void* mapping_;
    void* mutex_;  // a pthread_mutex_t inside the mapping
    std::size_t mappingSize_;
};

// Holds a mutex for a scope when the wait handed it over.
class MutexHold {
  public:
    explicit MutexHold(NamedMutex& mutex, std::uint32_t timeoutMs = NamedMutex::kInfinite)
        : mutex_(mutex), result_(mutex.wait(timeoutMs)) {}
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
