// The process's event queues and callback windows, one of the platform's process-wide tables: the
// fork handlers must reach every queue, and a callback window's handle must lead to its thread.
#pragma once

#include "event_ring.h"

namespace brvx::platform::linux_impl {

// A queue a post may reach, known to the fork handlers from before its window exists.
void RegisterQueue(brvx_event_queue* queue);
void UnregisterQueue(brvx_event_queue* queue);

// Gives the queue its descriptor and a window that posts straight into its ring; false (the
// reason recorded) when either cannot be made.
bool AttachWindow(brvx_event_queue& queue);

// A callback window for callback(context): its window handle, or null with the reason recorded.
WindowHandle NewCallbackWindow(brvx_event_callback callback, void* context);

// Frees a callback window, from any thread including its own callback's; false for a handle
// that names none.
bool FreeCallbackWindow(WindowHandle handle);

}  // namespace brvx::platform::linux_impl
