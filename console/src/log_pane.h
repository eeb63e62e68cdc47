// The log pane: every outcome the console reports is appended here.
#pragma once

#include <cstdint>

namespace console {

class LogView;

// The log control; null until the dialog has stored it, and output before that is dropped.
extern LogView* logWindow;

inline constexpr std::size_t kFormatBufferSize = 2048;

void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, after one line with the library's last error for the current device.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogAppend(const char* text);
const char* ErrorText(std::int32_t code);

}  // namespace console
