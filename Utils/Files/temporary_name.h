// The names of the temporary files that outputs are written to before they
// are renamed over their target (videos, snapshots), and of their lock files
// (see temporary_file.h). Free of host-only libraries.
#pragma once

#include <cstddef>
#include <string>

namespace files {

// Longest file name (one path component) in bytes.
inline constexpr std::size_t kNameMax = 255;

// A temporary name beside `target`: ".part-<pid>-<n>" inserted before the
// extension of the file name ("a/b.mp4" -> "a/b.part-41-1.mp4", "a/b" ->
// "a/b.part-41-1"), with this process's id and a counter that no other call
// in this process returns. When the name would pass kNameMax, the stem is
// shortened (at a UTF-8 character boundary) so that it fits; an extension
// too long to keep is treated as part of the stem.
std::string temporaryName(const std::string& target);

// The same with the process id and counter given.
std::string temporaryName(const std::string& target, long pid, unsigned long long counter);

// The lock file of the temporary temporaryName(target, pid, counter): the
// same name with ".lock-" for ".part-" ("a/b.lock-41-1.mp4").
std::string lockFileName(const std::string& target, long pid, unsigned long long counter);

// A counter that no other call in this process returns (the <n> of the names).
unsigned long long nextTemporaryCounter();

// The process id and counter of `name`, a file name found in the target's
// folder (`folder`: that folder with its slash, or empty), when it is the
// temporary (or, with `lock`, the lock file) of `target` that those give;
// false otherwise.
bool temporaryOf(const std::string& name, const std::string& target, const std::string& folder, bool lock, long& pid,
                 unsigned long long& counter);

}  // namespace files
