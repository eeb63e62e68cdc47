// Programs the rows start as processes of their own, talking over pipes, and the CPU they use.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brvx::perf {

// A program started with pipes to its standard input and from its standard output.
struct PipedChild {
    pid_t pid = -1;
    int input = -1, output = -1;
    std::string pending;  // output read but not yet taken as lines
};

// Starts words[0] with words as its arguments; throws when it cannot.
PipedChild SpawnPiped(const std::vector<std::string>& words);
// The child's next line within timeoutMs; empty when none came.
std::string ReadLine(PipedChild& child, int timeoutMs);
// Closes each child's standard input and waits for it to end.
void StopChildren(std::vector<PipedChild>& children);
// CPU seconds a child process has used (user and system), from /proc.
double ChildCpuSeconds(pid_t pid);

}  // namespace brvx::perf
