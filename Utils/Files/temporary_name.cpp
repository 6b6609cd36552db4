/*
 * Builds temporary and lock file names beside a target and recognises them again. taggedName puts
 * a tag of process id and counter between stem and extension, cutting the stem at a UTF-8 boundary
 * to stay within kNameMax. temporaryOf parses candidate ids from a name and accepts it only when
 * taggedName rebuilds exactly that name.
 */
#include "Utils/Files/temporary_name.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        // When there is no room left for even one stem byte, the extension joins the stem and is
        // cut with it, so the name ends in the tag. The tag is at most 47 bytes, so the
        // subtraction below stays positive.
        if (tag.size() + extension.size() + 1 > kNameMax) {
            stem = name;
            extension.clear();
        }
        stem.resize(cutAt(stem, kNameMax - tag.size() - extension.size()));
    }
    return dir + stem + tag + extension;
}

}  // namespace

std::string temporaryName(const std::string& target, long pid, unsigned long long counter) {
    return taggedName(target, kTemporaryTag, pid, counter);
}

std::string lockFileName(const std::string& target, long pid, unsigned long long counter) {
    return taggedName(target, kLockTag, pid, counter);
}

unsigned long long nextTemporaryCounter() {
    static std::atomic<unsigned long long> counter{0};
    // Atomic pre-increment: the first call returns 1, and no two calls, from any thread, share a
    // value until it wraps.
    return ++counter;
}

std::string temporaryName(const std::string& target) {
    return temporaryName(target, static_cast<long>(::getpid()), nextTemporaryCounter());
}

bool temporaryOf(const std::string& name, const std::string& target, const std::string& folder, bool lock, long& pid,
                 unsigned long long& counter) {
    const char* tag = lock ? kLockTag : kTemporaryTag;
    const std::size_t tagSize = std::strlen(tag);
    // Each occurrence of the tag is tried, since the stem itself may contain it, as in
    // "x.part-a.part-41-1".
    for (std::size_t at = name.find(tag); at != std::string::npos; at = name.find(tag, at + 1)) {
        const char* digits = name.c_str() + at + tagSize;
        char* end = nullptr;
        errno = 0;
        pid = std::strtol(digits, &end, 10);
        if (end == digits || *end != '-' || pid <= 0 || errno != 0) continue;
        const char* counterDigits = end + 1;
        counter = std::strtoull(counterDigits, &end, 10);
        if (end == counterDigits || errno != 0) continue;
        // The parsed pair is only a candidate: the name counts when taggedName gives exactly it,
        // cut stem included; "b.part-41-1.mp4" in "a/" matches target "a/b.mp4".
        if (taggedName(target, tag, pid, counter) == folder + name) return true;
    }
    return false;
}

}  // namespace files
