/*
 * Formats sizes and durations and redraws one terminal line. Drawing records that something is on
 * the line, and clearing acts only then, so the destructor writes nothing when no line is left.
 */
#include "brevonix/tools/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace brvx::tools {

// 9999 gives "9999 B", and 10000 gives "9.8 KiB".
std::string ByteSize(std::uint64_t bytes) {
    char text[32];
    if (bytes < 10000)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

std::string Duration(std::uint64_t ns) {
    // Fractions of a second are dropped: 3725.9 s gives "1:02:05". Hours are not wrapped into
    // days.
    auto seconds = static_cast<unsigned long long>(ns / 1000000000);
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

void ProgressLine::show(const std::string& text) {
    if (!shown_) return;
    std::string line = text;
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        line.resize(std::min<std::size_t>(line.size(), size.ws_col - 1u));
    // The return goes to the line's start, and the escape sequence erases what a longer earlier
    // text left behind.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace brvx::tools
