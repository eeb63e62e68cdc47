// One of eight bare floor clients of the many-openers latency row: the bare notice client of one
// unit in a process of its own. Prints "ready", then one line "DATA POSTED_NS" per hit (posted on
// the monotonic clock), like event_listener; ends when its standard input closes. With a lock file
// (made by the benchmark), each exchange is made under the process-shared mutex in it.
//   bare_listener DEVICE_FILE [LOCK_FILE]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "bare_notice_client.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bare_listener DEVICE_FILE [LOCK_FILE]\n");
        return 2;
    }
    try {
        std::unique_ptr<brvx::bench::SharedLock> lock;
        if (argc == 3) lock = std::make_unique<brvx::bench::SharedLock>(argv[2], false);
        brvx::bench::BareNoticeClient client(argv[1], lock.get());
        std::printf("ready\n");
        std::fflush(stdout);
        pollfd waits[2] = {{client.ringFd(), POLLIN, 0}, {0, POLLIN, 0}};
        for (;;) {
            if (poll(waits, 2, -1) < 0) return 1;
            if (waits[1].revents) {
                char rest[64];
                if (read(0, rest, sizeof rest) <= 0) return 0;  // the benchmark is done
            }
            if (!waits[0].revents) continue;
            for (auto hit : client.take())
                std::printf("%u %llu\n", unsigned(hit.data),
                            static_cast<unsigned long long>(hit.postedMicros) * 1000ULL);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bare_listener: %s\n", error.what());
        return 1;
    }
}
