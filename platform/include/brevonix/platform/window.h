// Windows and message queues: the posting and message-loop services the library's event and
// service threads rely on.
//
// A window belongs to the thread that creates it; messages posted to it from any thread wait in
// that thread's queue until its message loop (GetMessage, DispatchMessage)
// hands them to the window's procedure. Handles are checked on every use: posting to a destroyed
// or made-up handle fails with kErrorInvalidWindowHandle and never touches memory.
//
// A program with an event loop of its own (a GUI toolkit, a poll loop) makes a *callback window*
// instead: every message posted to it is handed to the program's callback at once, on the posting
// thread, and the callback forwards it into the program's loop (for example a queued call into a
// GUI thread, or a write to a pipe the poll loop watches). The callback must not block.
#pragma once

#include <cstdint>
#include <functional>

#include "brevonix/platform/export.h"
#include "brevonix/platform/module.h"

namespace brvx::platform {

using WindowHandle = const void*;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WindowProc = LResult (*)(WindowHandle, std::uint32_t, WParam, LParam);

inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::uint32_t WM_USER = 0x0400;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorClassDoesNotExist = 1411;

struct Message {
    WindowHandle window = nullptr;
    std::uint32_t message = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

// Window classes, by name and module; registered for the life of the process.
BRVX_PLATFORM_API bool RegisterWindowClass(const char* name, ModuleHandle module,
                                           WindowProc procedure);
BRVX_PLATFORM_API bool WindowClassExists(const char* name, ModuleHandle module);

// A hidden top-level window of a registered class, owned by the calling thread. Null on failure.
BRVX_PLATFORM_API WindowHandle CreateWindow(const char* className, ModuleHandle module);
// A window whose posted messages go straight to onPost (see above), and whose lost messages
// (ReportLostMessages) go to onLost when given. Null on failure.
using LostHandler = std::function<void(std::uint64_t count)>;
BRVX_PLATFORM_API WindowHandle CreateCallbackWindow(std::function<void(const Message&)> onPost,
                                                    LostHandler onLost = {});
BRVX_PLATFORM_API bool DestroyWindow(WindowHandle window);
BRVX_PLATFORM_API bool IsWindow(WindowHandle window);

BRVX_PLATFORM_API bool SetWindowUserData(WindowHandle window, void* data);
BRVX_PLATFORM_API void* WindowUserData(WindowHandle window);

BRVX_PLATFORM_API bool PostMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                   LParam lParam);
// Tells the window that `count` messages meant for it were lost before they could be posted. A
// window that keeps a count of lost messages (the C event API's) adds them; others, and a window
// being destroyed, ignore it. False for a handle that names no window.
BRVX_PLATFORM_API bool ReportLostMessages(WindowHandle window, std::uint64_t count);
// Posts to every top-level window of the process, whatever thread owns it. Returns how many.
BRVX_PLATFORM_API int BroadcastMessage(std::uint32_t message, WParam wParam, LParam lParam);

// The calling thread's message loop. GetMessage blocks and returns 0 on WM_QUIT, 1 otherwise.
BRVX_PLATFORM_API int GetMessage(Message& message);
BRVX_PLATFORM_API LResult DispatchMessage(const Message& message);
BRVX_PLATFORM_API LResult DefaultWindowProc(WindowHandle window, std::uint32_t message,
                                            WParam wParam, LParam lParam);
// Calls the window's procedure directly on the calling thread.
BRVX_PLATFORM_API LResult SendMessage(WindowHandle window, std::uint32_t message, WParam wParam,
                                      LParam lParam);

}  // namespace brvx::platform
