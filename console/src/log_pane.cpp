#include "log_pane.h"

#include <cstdarg>
#include <cstdio>

#include "api_binding.h"
#include "brevonix/platform/last_error.h"
#include "console_state.h"
#include "error_text.h"
#include "log_view.h"

namespace console {

LogView* logWindow = nullptr;

const char* ErrorText(std::int32_t code) {
    // -1 is the console's own: the library is not loaded.
    return code == -1 ? "DLL not opened" : brvx::ErrorCodeText(code);
}

// Text goes in at the very end, continuing the last line unless it brings its own line feeds; the
// pane's line end is the platform's, so what is copied out is what was logged.
void LogAppend(const char* text) {
    if (logWindow == nullptr) return;
    logWindow->appendText(QString::fromLatin1(text));
}

void LogPrint(const char* format, ...) {
    char buffer[kFormatBufferSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);  // longer messages are cut
    va_end(arguments);
    LogAppend(buffer);
}

void LogError(const char* format, ...) {
    char buffer[kFormatBufferSize];
    std::int32_t code = api::BrvxGetLastError(consoleState.currentDevice);
    int used;
    if (code == 1)
        used = std::snprintf(buffer, sizeof buffer, "Windows Error %ld\n",
                             static_cast<long>(brvx::platform::LastError()));
    else
        used = std::snprintf(buffer, sizeof buffer, "Error %ld %s\n", static_cast<long>(code),
                             ErrorText(code));
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer + used, sizeof buffer - static_cast<std::size_t>(used), format,
                   arguments);
    va_end(arguments);
    LogAppend(buffer);
}

}  // namespace console
