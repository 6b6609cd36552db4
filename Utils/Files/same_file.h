// Whether two names reach one file: the comparison behind the checks that no
// file a run writes is a file it reads or another file it writes. Free of
// host-only libraries.
#pragma once

#include <cstddef>
#include <string>

namespace files {

// `path` made absolute against the working directory, with "." and ".."
// taken out and every symbolic link that exists along it followed, also a
// link whose target does not exist yet (the name stands for its target's
// path). A ".." after a name that does not exist drops that name.
std::string resolvedPath(const std::string& path);

// Both names reach one file: the same device and inode when both exist,
// otherwise the same resolved path.
bool sameFile(const std::string& a, const std::string& b);

// Bytes of the longest component of `path` (a file or folder name).
std::size_t longestName(const std::string& path);

}  // namespace files
