#include "log_pane.h"

#include <cstdarg>
#include <cstdio>

#include "api_binding.h"
#include "brevonix/platform/last_error.h"
#include "console_state.h"
#include "log_view.h"

namespace console {

LogView* logWindow = nullptr;

const char* ErrorText(std::int32_t code) {
    switch (code) {
        case 0:
            return "Succeeded";
        case 1:
            return "System error occured";
        case 2:
            return "Device not found";
        case 3:
            return "Device is in use";
        case 4:
            return "Invalid device number";
        case 5:
            return "Invalid argument";
        case 6:
            return "Invalid port number";
        case 7:
            return "Bad direction";
        case 8:
            return "Data not accord";
        case -1:
            return "DLL not opened";
        default:
            return "Unknown error";
    }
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
                             static_cast<long>(brvx::platform::lastError()));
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
