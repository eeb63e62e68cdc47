// SIGINT and SIGTERM as something a program waits for, instead of handlers that interrupt it.
#pragma once

#include <initializer_list>

namespace brvx::tools {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before starting other threads (the
// library's included), so that they inherit the mask and the signals wait for the program.
void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM (blocked first) and returns which.
int WaitForTerminationSignal();
// A descriptor that becomes readable when SIGINT or SIGTERM (blocked first) arrives; -1 on
// failure (errno says why). It lives as long as the process.
int TerminationSignalDescriptor();

// Blocks these signals in the calling thread (call it before other threads start, so that they
// inherit the mask) and returns a non-blocking descriptor that becomes readable when one of them
// arrives; -1 on failure (errno says why). The caller closes it.
int BlockedSignalDescriptor(std::initializer_list<int> signals);

}  // namespace brvx::tools
