// A line on standard error rewritten in place while a long command runs (record, replay), shown
// only when standard error is a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace brvx::tools {

// Exact bytes below 10000, then "12.5 KiB", "1.5 MiB".
std::string ByteSize(std::uint64_t bytes);
// Nanoseconds as "H:MM:SS".
std::string Duration(std::uint64_t ns);

class ProgressLine {
  public:
    explicit ProgressLine(bool shown) : shown_(shown) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return shown_; }
    // Draws text over the line, cut short of the terminal's last column so that it never wraps
    // onto a line of its own.
    void show(const std::string& text);
    // Takes the line away, for another message or the end.
    void clear();

  private:
    bool shown_;
    bool drawn_ = false;
};

}  // namespace brvx::tools
