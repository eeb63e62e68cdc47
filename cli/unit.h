// One unit as the command-line tool uses it: opened for the length of a command, every failing
// call turned into one line on standard error and an exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "brevonix.h"
#include "error_text.h"

namespace brvx::cli {

// Exit codes, as the manual page documents them.
enum ExitCode : int {
    kExitOk = 0,
    kExitUnitError = 1,    // a call failed with a library or unit code
    kExitUsage = 2,        // bad arguments
    kExitUnitGone = 3,     // no such unit, or it was pulled out, or it no longer answers
    kExitCannotStart = 4,  // the device library is missing or refused to start (its namespace)
};

// A failure that ends the command with its exit code; what() is the line to print.
class CommandError : public std::runtime_error {
  public:
    CommandError(int exitCode, const std::string& line)
        : std::runtime_error(line), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

  private:
    int exitCode_;
};

// "unit 0: BrvxInPort: error 4 (Invalid device number)", with the exit code the code calls for
// where it was read.
[[noreturn]] void ThrowCallError(std::uint16_t device, const char* call, std::int32_t code,
                                 CodeSource source = CodeSource::kUnitCall);

// The library's code for a failed call on a unit (the slot's, else the global one).
std::int32_t FailureCode(std::uint16_t device);

class Unit {
  public:
    // Opens the unit; window and message as BrvxCreate takes them.
    explicit Unit(std::uint16_t device, BrvxWindowHandle window = nullptr,
                  std::uint32_t message = 0);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    std::uint16_t number() const { return device_; }
    // Runs a call that returns 1 or 0; throws with the unit's code when it fails.
    template <typename Call>
    void check(const char* name, Call call) const {
        if (!call()) ThrowCallError(device_, name, FailureCode(device_));
    }

  private:
    std::uint16_t device_;
};

inline constexpr std::uint32_t kHighestUnit = BRVX_MAX_DEVICES - 1;
inline const std::string kUnitHelp = "Unit number 0 to " + std::to_string(kHighestUnit);

// A unit number from the command line: 0 to the highest unit number.
std::uint16_t ParseUnit(const std::string& text);

}  // namespace brvx::cli
