// The temporary files that outputs are written to before they are renamed
// over their target (videos, snapshots), and the hold on each that tells
// whether its writer can still be at work. Free of host-only libraries.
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
// in this process returns. When the name would pass kNameMax, the stem is
// shortened (at a UTF-8 character boundary) so that it fits; an extension
// too long to keep is treated as part of the stem.
std::string temporaryName(const std::string& target);

// The same with the process id and counter given.
std::string temporaryName(const std::string& target, long pid, unsigned long long counter);

// The lock file of the temporary temporaryName(target, pid, counter): the
// same name with ".lock-" for ".part-" ("a/b.lock-41-1.mp4").
std::string lockFileName(const std::string& target, long pid, unsigned long long counter);

// The hold of a writer on its temporary, for the writer's whole life: a lock
// file beside the temporary, created before the temporary and removed after
// it, on which this process keeps a lock (an open file description lock,
// which the kernel releases when the process ends, however it ends). Another
// process, on this machine, in another pid namespace or on another host
// sharing the folder, sees that the temporary is held as long as the file
// system carries locks between them. Creating a hold picks a temporary name
// that neither this nor any other process uses (neither the temporary nor
// its lock file exists).
class TemporaryHold {
public:
    TemporaryHold() = default;
    // A hold for a new temporary of `target`. When the lock file cannot be
    // created (a missing or read-only folder) the hold has a name but holds
    // nothing, and error() says why; when the file system does not lock
    // files, the lock file stays as a mark and locked() is false.
    explicit TemporaryHold(const std::string& target);
    ~TemporaryHold();
    TemporaryHold(TemporaryHold&& other) noexcept;
    TemporaryHold& operator=(TemporaryHold&& other) noexcept;
    TemporaryHold(const TemporaryHold&) = delete;
    TemporaryHold& operator=(const TemporaryHold&) = delete;

    // The temporary's name (empty for a default hold).
    const std::string& path() const { return path_; }
    const std::string& lockFile() const { return lock_; }
    // The lock is in place.
    bool locked() const { return locked_; }
    // The error (errno) that kept the lock file from being created; 0 when it was.
    int error() const { return error_; }
    // Removes the lock file and lets the lock go; call it once the temporary
    // is renamed or removed. Later calls do nothing.
    void release() noexcept;

private:
    std::string path_;
    std::string lock_;
    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

// What a scan of the temporaries of a target found of one temporary that no
// live writer of this process holds.
struct LeftTemporary {
    std::string path;  // the temporary, or its lock file alone
    long pid;          // the process id its name holds
    bool removed;      // false: kept, as whether its writer holds it cannot be told
    std::string why;   // why it was kept (the lock file's error)
};

// Removes the temporaries of `target` (names temporaryName(target, pid, n)
// would give, in the target's folder, and their lock files) that no writer
// holds: those without a lock file and those whose lock file no process
// holds a lock on (what a killed run left, wherever it ran). A held
// temporary is never touched, whatever its process id says here. One whose
// lock file cannot be locked (a file system without locks) is kept and
// reported. Returns what was removed or kept.
std::vector<LeftTemporary> removeAbandonedTemporaries(const std::string& target);

// The log line for `t`, a temporary of `owner` (`"density.mp4"`, `snapshot
// "snap_9"`, as shown): what was removed, or what was kept and why.
std::string leftTemporaryLine(const LeftTemporary& t, const std::string& owner);

}  // namespace files
