#include "Utils/Files/temporary_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "Utils/Console/escape.h"

namespace files {

namespace {

// Bytes of `name` that can be kept when it is cut to at most `limit` bytes
// without splitting a UTF-8 sequence.
std::size_t cutAt(const std::string& name, std::size_t limit) {
    if (name.size() <= limit) return name.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return n;
}

constexpr const char* kTemporaryTag = ".part-";
constexpr const char* kLockTag = ".lock-";

// `target` with "<tag><pid>-<counter>" inserted before the extension of its
// file name, the stem shortened to fit kNameMax.
std::string taggedName(const std::string& target, const char* tagStart, long pid, unsigned long long counter) {
    const std::size_t slash = target.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string dir = target.substr(0, start);
    const std::string name = target.substr(start);
    const std::string tag = tagStart + std::to_string(pid) + "-" + std::to_string(counter);
    // An extension needs a file name before it (".mp4" alone is a name).
    const std::size_t dot = name.rfind('.');
    std::string stem = name;
    std::string extension;
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    if (stem.size() + tag.size() + extension.size() > kNameMax) {
        if (tag.size() + extension.size() + 1 > kNameMax) {
            stem = name;
            extension.clear();
        }
        stem.resize(cutAt(stem, kNameMax - tag.size() - extension.size()));
    }
    return dir + stem + tag + extension;
}

unsigned long long nextCounter() {
    static std::atomic<unsigned long long> counter{0};
    return ++counter;
}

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

}  // namespace

std::string temporaryName(const std::string& target, long pid, unsigned long long counter) {
    return taggedName(target, kTemporaryTag, pid, counter);
}

std::string lockFileName(const std::string& target, long pid, unsigned long long counter) {
    return taggedName(target, kLockTag, pid, counter);
}

std::string temporaryName(const std::string& target) {
    return temporaryName(target, static_cast<long>(::getpid()), nextCounter());
}

TemporaryHold::TemporaryHold(const std::string& target) {
    const long pid = static_cast<long>(::getpid());
    // A name that is free: neither the temporary nor its lock file exists
    // (a process of the same id elsewhere, or a killed one here, may have
    // used it), taken by creating the lock file exclusively.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned long long n = nextCounter();
        std::string path = temporaryName(target, pid, n);
        std::string lock = lockFileName(target, pid, n);
        if (exists(path)) continue;
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error_ = errno;
            path_ = std::move(path);
            return;
        }
        struct flock hold = wholeFile(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &hold) == 0) {
            // A scan that found the lock file unheld before this lock removes it.
            if (!stillNamed(fd, lock)) {
                ::close(fd);
                continue;
            }
            locked_ = true;
        } else if (heldElsewhere(errno)) {
            // A scan holds it for a moment, and removes it.
            ::close(fd);
            continue;
        }
        // Otherwise the file system does not lock files: the lock file stays
        // as a mark that a scan cannot judge, so it keeps the temporary.
        path_ = std::move(path);
        lock_ = std::move(lock);
        fd_ = fd;
        return;
    }
    error_ = EEXIST;
    path_ = temporaryName(target);
}

TemporaryHold::~TemporaryHold() { release(); }

TemporaryHold::TemporaryHold(TemporaryHold&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)),
      error_(other.error_) {}

TemporaryHold& TemporaryHold::operator=(TemporaryHold&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
        error_ = other.error_;
    }
    return *this;
}

void TemporaryHold::release() noexcept {
    if (fd_ < 0) return;
    if (stillNamed(fd_, lock_)) ::unlink(lock_.c_str());
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

namespace {

// The process id and counter of `name` when it is the name `named(target,
// pid, counter)` gives in the target's folder (`folder` is that folder with
// its slash, or empty); false otherwise.
template <class Named>
bool tagged(const std::string& name, const std::string& target, const std::string& folder, const char* tag,
            Named named, long& pid, unsigned long long& counter) {
    const std::size_t tagSize = std::strlen(tag);
    for (std::size_t at = name.find(tag); at != std::string::npos; at = name.find(tag, at + 1)) {
        const char* digits = name.c_str() + at + tagSize;
        char* end = nullptr;
        errno = 0;
        pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0 || errno != 0) continue;
        const char* counterDigits = end + 1;
        counter = std::strtoull(counterDigits, &end, 10);
        if (end == counterDigits || errno != 0) continue;
        if (named(target, pid, counter) == folder + name) return true;
    }
    return false;
}

}  // namespace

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
            const auto temporaryOf = [](const std::string& t, long p, unsigned long long n) {
                return temporaryName(t, p, n);
            };
            if (tagged(name, target, folder, kTemporaryTag, temporaryOf, pid, counter) ||
                tagged(name, target, folder, kLockTag, lockFileName, pid, counter))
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
