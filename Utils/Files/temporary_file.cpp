#include "Utils/Files/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "Utils/Console/escape.h"

namespace files {

namespace {

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// `path` still names the file open as `fd` (no one removed or replaced it).
bool stillNamed(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The lock is taken by another open file (EAGAIN, or EACCES on some systems).
bool heldElsewhere(int error) { return error == EAGAIN || error == EACCES; }

// Renames `from` to `to` unless a file named `to` exists, atomically where
// the file system allows it. Returns 0 or the error (EEXIST: a file is there).
int renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A hard link fails when the name exists; then the temporary goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& target) : target_(target) {
    namespace fs = std::filesystem;
    if (target.empty()) {
        cause_ = "no file name given";
        return;
    }
    const fs::path parent = fs::path(target).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        cause_ = fs::exists(parent, ec) ? text::quoted(parent.string()) + " is not a folder"
                                        : "the folder " + text::quoted(parent.string()) + " does not exist";
        return;
    }
    const long pid = static_cast<long>(::getpid());
    int error = EEXIST;
    // A name that is free: neither the temporary nor its lock file exists
    // (a process of the same id elsewhere, or a killed one here, may have
    // used it), taken by creating the lock file exclusively.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned long long n = nextTemporaryCounter();
        std::string path = temporaryName(target, pid, n);
        std::string lock = lockFileName(target, pid, n);
        if (exists(path)) continue;
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = errno;
            break;
        }
        struct flock hold = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &hold) == 0) {
            // A sweep that found the lock file unheld before this lock removes it.
            if (!stillNamed(fd, lock)) {
                ::close(fd);
                continue;
            }
        } else if (heldElsewhere(errno)) {
            // A sweep holds it for a moment, and removes it.
            ::close(fd);
            continue;
        }
        // Otherwise the file system does not lock files: the lock file stays
        // as a mark that a sweep cannot judge, so it keeps the temporary.
        path_ = std::move(path);
        lock_ = std::move(lock);
        fd_ = fd;
        return;
    }
    cause_ = "the lock file of its temporary cannot be created in " +
             text::quoted(parent.empty() ? std::string(".") : parent.string()) + ": " + std::strerror(error);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) discard();
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      cause_(std::move(other.cause_)),
      fd_(std::exchange(other.fd_, -1)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) discard();
        target_ = std::move(other.target_);
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        cause_ = std::move(other.cause_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int TemporaryFile::publish(Earlier earlier) {
    if (fd_ < 0) return ENOENT;
    const int error = earlier == Earlier::Keep ? renameNoReplace(path_, target_)
                                               : (::rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno);
    if (error == 0) release();
    return error;
}

std::string TemporaryFile::vanished(const std::string& elsewhere) const {
    if (exists(path_)) return "";
    for (std::string folder = target_; folder.find('/') != std::string::npos;) {
        folder.resize(folder.rfind('/'));
        if (folder.empty()) break;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            return text::quoted(folder) + " is not a folder, and the temporary is no longer where it was written";
        }
    }
    return "the temporary was not found beside the output: it is no longer where it was written (a folder moved "
           "away)" +
           elsewhere;
}

int TemporaryFile::remove() {
    if (fd_ < 0) return 0;
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int TemporaryFile::discard() {
    if (fd_ < 0) return 0;
    const int error = remove();
    release();
    return error;
}

void TemporaryFile::leave() noexcept { release(); }

void TemporaryFile::release() noexcept {
    if (fd_ < 0) return;
    if (stillNamed(fd_, lock_)) ::unlink(lock_.c_str());
    ::close(fd_);
    fd_ = -1;
}

std::vector<LeftTemporary> removeAbandonedTemporaries(const std::string& target) {
    std::vector<LeftTemporary> left;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // Every temporary or lock file of the target, by process id and counter.
    std::map<std::pair<long, unsigned long long>, bool> found;
    if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            long pid = 0;
            unsigned long long counter = 0;
            if (temporaryOf(name, target, folder, false, pid, counter) ||
                temporaryOf(name, target, folder, true, pid, counter))
                found[{pid, counter}] = true;
        }
        ::closedir(dir);
    }
    for (const auto& [key, unused] : found) {
        const auto [pid, counter] = key;
        const std::string temporary = temporaryName(target, pid, counter);
        const std::string lock = lockFileName(target, pid, counter);
        // A writer makes its lock file before the temporary and removes it
        // after: a temporary without one (looked at now, not as listed) has
        // no writer.
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
            left.push_back({lock, pid, false, std::strerror(errno)});
            continue;
        }
        if (fd >= 0) {
            // A writer's lock file is empty: a file of that name holding
            // anything, or another kind of file, is not one, and neither it
            // nor the temporary beside it is touched.
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
                ::close(fd);
                continue;
            }
            struct flock probe = wholeFile(F_RDLCK);
            if (::fcntl(fd, F_OFD_SETLK, &probe) != 0) {
                const int error = errno;
                ::close(fd);
                if (!heldElsewhere(error))
                    left.push_back({exists(temporary) ? temporary : lock, pid, false,
                                    std::string("its lock file cannot be locked: ") + std::strerror(error)});
                continue;
            }
            // No writer holds it; the lock taken here keeps a new writer from
            // taking it up before it is gone.
            if (!stillNamed(fd, lock)) {
                ::close(fd);
                continue;
            }
        }
        const bool removedTemporary = ::unlink(temporary.c_str()) == 0;
        const bool removedLock = fd >= 0 && ::unlink(lock.c_str()) == 0;
        if (fd >= 0) ::close(fd);
        if (removedTemporary || removedLock) left.push_back({removedTemporary ? temporary : lock, pid, true, ""});
    }
    return left;
}

std::string leftTemporaryLine(const LeftTemporary& t, const std::string& owner) {
    const std::string what = "a temporary of " + owner + " left by process " + std::to_string(t.pid);
    if (t.removed) return "Removed " + text::quoted(t.path) + ", " + what + ", which no writer holds any more";
    return "Kept " + text::quoted(t.path) + ", " + what + ": whether a writer still holds it cannot be told (" + t.why +
           ")";
}

}  // namespace files
