/*
 * Runs other programs as child processes and exchanges text with them over a pair of pipes.
 * SpawnPiped hands back the pid and the parent's two pipe ends, and ReadLine keeps bytes beyond
 * the first line in the same record for its next call. StopChildren ends and reaps the children,
 * so ChildCpuSeconds must be asked before it: once a child is reaped its /proc entry is gone and
 * the answer is 0.
 */
#include "perf_children.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "brevonix/platform/clock.h"

namespace brvx::perf {

using platform::MonotonicMicros;

PipedChild SpawnPiped(const std::vector<std::string>& words) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps these ends out of every child; the copies made on descriptors 0 and 1 do
    // not carry the flag. Otherwise a later child would hold an earlier one's input open, and that
    // one would never see end of file.
    if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    if (pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    PipedChild child;
    int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held the write end, reading the output could
    // never report end of file.
    close(toChild[0]);
    close(fromChild[1]);
    if (failed) throw std::runtime_error("cannot run " + words[0]);
    child.input = toChild[1];
    child.output = fromChild[0];
    return child;
}

std::string ReadLine(PipedChild& child, int timeoutMs) {
    std::uint64_t deadline = MonotonicMicros() + std::uint64_t(timeoutMs) * 1000;
    for (;;) {
        auto end = child.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            return line;
        }
        std::uint64_t now = MonotonicMicros();
        if (now >= deadline) return {};
        pollfd readable{child.output, POLLIN, 0};
        // Rounded up, so that 400 us left waits 1 ms instead of spinning with a zero timeout.
        if (poll(&readable, 1, static_cast<int>((deadline - now) / 1000) + 1) <= 0) return {};
        char buffer[512];
        ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got <= 0) return {};
        child.pending.append(buffer, static_cast<std::size_t>(got));
    }
}

void StopChildren(std::vector<PipedChild>& children) {
    for (auto& child : children) {
        close(child.input);
        int status = 0;
        // Waits without limit, so the child must exit on end of input. Its output stays open until
        // then, so a last write does not hit a closed pipe.
        waitpid(child.pid, &status, 0);
        close(child.output);
    }
}

double ChildCpuSeconds(pid_t pid) {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return 0;
    char text[1024] = {};
    std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // The name may itself contain parentheses, so the last one is sought; two characters on is the
    // state field. At 100 ticks a second, 150 user and 50 system ticks give 2.0.
    const char* rest = std::strrchr(text, ')');  // after the program's name
    unsigned long user = 0, system = 0;
    if (got == 0 || !rest ||
        std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace brvx::perf
