// Who may use the objects of the namespace, shared by the files that create and admit them.
//
// A private namespace belongs to one user: its directory, files and peers are that user's. A
// station namespace is a setgid directory of a group, closed to others: every member of the group
// may use it, its files are made group-readable and -writable (0660), and peers that run as a
// member of the group are served.
#pragma once

#include <sys/stat.h>

#include <string>

namespace brvx::platform::linux_impl {

// The mode new files and sockets of the namespace get.
mode_t ObjectFileMode(const std::string& namespaceDir);
// Whether an existing file of the namespace can be trusted as one of its objects.
bool TrustsObjectFile(const std::string& namespaceDir, const struct stat& file);
// Whether the process at the other end of a Unix socket may be served.
bool AdmitsPeer(const std::string& namespaceDir, int fd);

}  // namespace brvx::platform::linux_impl
