// An output written under a temporary name beside its target (a video, a
// snapshot) and renamed over the target only when complete, so that the
// target never holds a partial file. One TemporaryFile answers for one
// temporary from before it is created until it is published or discarded:
// it holds it, so that no other run takes it for one a killed run left, and
// it removes it however its writer fails. The sweep removes the temporaries
// that no writer holds any more. Free of host-only libraries.
#pragma once

#include <string>
#include <vector>

#include "Utils/Files/temporary_name.h"

namespace files {

// What publish() does with a file already at the target.
enum class Earlier {
    Replace,  // the temporary replaces it
    Keep,     // it stays; the temporary is published only where no file is
};

// The temporary of one output. The hold is a lock file beside the temporary
// (lockFileName), created before the temporary and removed after it, on
// which this process keeps a lock (an open file description lock, which the
// kernel lets go when the process ends, however it ends). Another process,
// on this machine, in another pid namespace or on another host sharing the
// folder, sees that the temporary is held as long as the file system carries
// locks between them. On a file system that does not lock files, the lock
// file stays as a mark that a sweep cannot judge, so it keeps the temporary.
class TemporaryFile {
public:
    TemporaryFile() = default;
    // The temporary of `target`, held, under a name that neither this nor
    // any other process uses (neither it nor its lock file exists). Nothing
    // is created but the lock file: the writer creates the temporary at
    // path(). When the target's folder does not exist or is not a folder, or
    // the lock file cannot be created, nothing is held: ready() is false and
    // cause() says why.
    explicit TemporaryFile(const std::string& target);
    // Discards the temporary unless it was published or left.
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // The temporary can be written: it is held and not settled yet.
    bool ready() const { return fd_ >= 0; }
    // Why there is no temporary to write ("the folder "out" does not
    // exist"); empty when there is one.
    const std::string& cause() const { return cause_; }
    const std::string& target() const { return target_; }
    // The temporary's name (empty when nothing is held).
    const std::string& path() const { return path_; }
    const std::string& lockFile() const { return lock_; }

    // Renames the temporary to the target (with Earlier::Keep only where no
    // file is, atomically where the file system allows it) and lets go of
    // the hold. Returns 0, or the error (errno) that kept it from being
    // published: EEXIST for Earlier::Keep when a file is there. After a
    // failure the temporary is still held: discard() or leave() it.
    int publish(Earlier earlier);
    // After a failed publish(): why the temporary is not beside the target
    // any more ("the temporary was not found beside the output: ..." followed
    // by `elsewhere`, what else may have moved it, or "... is not a folder,
    // ..."); empty when it is still there.
    std::string vanished(const std::string& elsewhere = "") const;
    // Removes the temporary at once and keeps the hold: its writer has
    // failed but may not have ended yet. Returns 0 or the error of a failed
    // removal (a temporary not there is none).
    int remove();
    // Removes the temporary and lets go of the hold; later calls (and the
    // destructor) do nothing. Returns what remove() returns.
    int discard();
    // Lets go of the hold and leaves the temporary where it is (a complete
    // file that could not be published, for the user to rename).
    void leave() noexcept;

private:
    void release() noexcept;

    std::string target_;
    std::string path_;
    std::string lock_;
    std::string cause_;
    int fd_ = -1;  // the lock file, open while the temporary is held
};

// What a sweep found of one temporary that no live writer of this process
// holds.
struct LeftTemporary {
    std::string path;  // the temporary, or its lock file alone
    long pid;          // the process id its name holds
    bool removed;      // false: kept, as whether its writer holds it cannot be told
    std::string why;   // why it was kept (the lock file's error)
};

// Removes the temporaries of `target` (names temporaryName(target, pid, n)
// would give, in the target's folder, and their lock files, also a lock file
// alone) that no writer holds: those without a lock file and those whose
// lock file no process holds a lock on (what a killed run left, wherever it
// ran). A held temporary is never touched, whatever its process id says
// here. One whose lock file cannot be locked (a file system without locks)
// is kept and reported. Returns what was removed or kept.
std::vector<LeftTemporary> removeAbandonedTemporaries(const std::string& target);

// The log line for `t`, a temporary of `owner` (`"density.mp4"`, `snapshot
// "snap_9"`, as shown): what was removed, or what was kept and why.
std::string leftTemporaryLine(const LeftTemporary& t, const std::string& owner);

}  // namespace files
