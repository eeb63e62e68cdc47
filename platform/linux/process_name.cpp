/*
 * Reads a process's name from /proc, empty when the pid is not positive or the read fails, with
 * bytes outside printable ASCII replaced.
 */
#include "brevonix/platform/process_name.h"

#include <fstream>

namespace brvx::platform {

std::string ProcessName(int pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return {};
    for (char& c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) c = '?';
    }
    return name;
}

}  // namespace brvx::platform
