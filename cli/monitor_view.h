// The monitor's full-screen view on the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor_units.h"

namespace brvx::cli {

// The pin the keys act on.
struct Selection {
    std::size_t unit = 0;
    unsigned port = 0;
    unsigned bit = 0;
};

// "12:00:01.234", local time, of a monotonic time stamp.
std::string ClockText(std::uint64_t monotonicNs);

// The terminal in full-screen mode for as long as it lives; put back as it was when it goes.
class Screen {
  public:
    // Throws a CommandError when the terminal cannot be used.
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Takes the terminal's new size.
    void resize();
    // The next key pressed, or -1 when none waits.
    int key();
    void draw(const std::vector<const UnitView*>& units, const Selection& selection,
              const std::string& status);

  private:
    void drawUnit(int row, const UnitView& unit, const Selection* selection);
    void* screen_ = nullptr;  // ncurses' SCREEN
    std::size_t firstUnit_ = 0;
};

}  // namespace brvx::cli
