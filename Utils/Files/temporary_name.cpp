#include "Utils/Files/temporary_name.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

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

}  // namespace

std::string temporaryName(const std::string& target, long pid, unsigned long long counter) {
    const std::size_t slash = target.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string dir = target.substr(0, start);
    const std::string name = target.substr(start);
    const std::string tag = ".part-" + std::to_string(pid) + "-" + std::to_string(counter);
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

std::string temporaryName(const std::string& target) {
    static std::atomic<unsigned long long> counter{0};
    return temporaryName(target, static_cast<long>(::getpid()), ++counter);
}

namespace {

// The process id of `name` when it is a temporary name of `target` (a file
// name in the target's folder); 0 otherwise.
long temporaryPid(const std::string& name, const std::string& target, const std::string& folder) {
    static const std::string kTag = ".part-";
    for (std::size_t at = name.find(kTag); at != std::string::npos; at = name.find(kTag, at + 1)) {
        const char* digits = name.c_str() + at + kTag.size();
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0 || errno != 0) continue;
        const char* counterDigits = end + 1;
        const unsigned long long counter = std::strtoull(counterDigits, &end, 10);
        if (end == counterDigits || errno != 0) continue;
        if (temporaryName(target, pid, counter) == folder + name) return pid;
    }
    return 0;
}

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<RemovedTemporary> removeDeadTemporaries(const std::string& target) {
    std::vector<RemovedTemporary> removed;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long pid = temporaryPid(name, target, folder);
        if (pid == 0 || pid == static_cast<long>(::getpid()) || alive(pid)) continue;
        if (::unlink((folder + name).c_str()) == 0) removed.push_back({folder + name, pid});
    }
    ::closedir(dir);
    return removed;
}

}  // namespace files
