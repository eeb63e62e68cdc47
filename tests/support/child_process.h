// Child processes of a test: they end with the test process, and waiting for one is bounded.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace brvx::test {

// Runs body in a child process; returns its pid. The child ends with the test process, so that
// a test that crashes leaves no worker or driver running.
inline pid_t Fork(const std::function<int()>& body) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(125);  // the parent is already gone
        _exit(body());
    }
    return child;
}

// Waits for a child at most timeoutMs; kills it on time-out. Returns its exit status, or -1 for
// a crash, or -2 for a hang.
inline int Reap(pid_t child, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -2;
}

}  // namespace brvx::test
