// SIGINT and SIGTERM as something a program waits for, instead of handlers that interrupt it.
#pragma once

namespace brvx::tools {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before starting other threads (the
// library's included), so that they inherit the mask and the signals wait for the program.
void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM (blocked first) and returns which.
int WaitForTerminationSignal();
// A descriptor that becomes readable when SIGINT or SIGTERM (blocked first) arrives; -1 on
// failure (errno says why). It lives as long as the process.
int TerminationSignalDescriptor();

}  // namespace brvx::tools
