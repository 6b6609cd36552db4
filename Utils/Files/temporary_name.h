// The temporary files that outputs are written to before they are renamed
// over their target (videos, snapshots). Free of host-only libraries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace files {

// Longest file name (one path component) in bytes.
inline constexpr std::size_t kNameMax = 255;

// A temporary name beside `target`: ".part-<pid>-<n>" inserted before the
// extension of the file name ("a/b.mp4" -> "a/b.part-41-1.mp4", "a/b" ->
// "a/b.part-41-1"), with this process's id and a counter that no other call
// in this process returns, so that two writers (two runs in one folder, two
// outputs of one run) never share a temporary. When the name would pass
// kNameMax, the stem is shortened (at a UTF-8 character boundary) so that it
// fits; an extension too long to keep is treated as part of the stem.
std::string temporaryName(const std::string& target);

// The same with the process id and counter given.
std::string temporaryName(const std::string& target, long pid, unsigned long long counter);

// A temporary that a run left beside an output and that was removed.
struct RemovedTemporary {
    std::string path;
    long pid;  // the process that wrote it, no longer alive
};

// Removes the temporaries of `target` (names temporaryName(target, pid, n)
// would give, in the target's folder) whose process is no longer alive on
// this machine: what a killed run left. A temporary of a live process (this
// one included) is never touched. Returns what was removed.
std::vector<RemovedTemporary> removeDeadTemporaries(const std::string& target);

}  // namespace files
