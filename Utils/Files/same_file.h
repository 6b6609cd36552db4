// Whether two names reach one file: the comparison behind the checks that no
// file a run writes is a file it reads or another file it writes. Free of
// host-only libraries.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace files {

// `path` made absolute against the working directory, with "." and ".."
// taken out and every symbolic link that exists along it followed, also a
// link whose target does not exist yet (the name stands for its target's
// path). A ".." after a name that does not exist drops that name.
std::string resolvedPath(const std::string& path);

// Both names reach one file: FileIdentities gives them one identity.
bool sameFile(const std::string& a, const std::string& b);

// Bytes of the longest component of `path` (a file or folder name).
std::size_t longestName(const std::string& path);

// One identity per file, however its name is spelled, so that names of one
// file are found among many with a map: the device and inode of a file that
// exists; for a name that does not, the device and inode of the file its
// resolved path (resolvedPath) names, when that exists (a writer that makes
// the missing folders of "nosuchdir/../case.yaml" writes case.yaml), and
// otherwise the resolved path. So two names are one file when both exist
// and are one file, or when one does not exist and both resolve to one
// path. The working directory is read once, and each folder of the names is
// resolved once, so that many names in a few folders cost about two or
// three system calls each.
class FileIdentities {
public:
    std::string of(const std::string& path);

private:
    std::string resolved(const std::string& path);

    std::string cwd_;
    std::unordered_map<std::string, std::string> folders_;  // folder as written -> resolved
};

}  // namespace files
