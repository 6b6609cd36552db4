/*
 * Decides whether two names reach one file by giving each name an identity string:
 * "i<device>:<inode>" when stat finds it, else the same for its resolved path, else "p" followed
 * by that path. resolvedAgainst walks a path one component at a time and splices each symbolic
 * link's target into the components still to go, so a later ".." applies to the resolved folder,
 * not the written one. FileIdentities keeps the working directory and each written folder's
 * resolution for its whole lifetime, so a link changed after the first lookup in that folder is
 * not seen; sameFile builds a fresh one per call.
 */
#include "Utils/Files/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <vector>

namespace files {

namespace {

namespace fs = std::filesystem;

// Links followed along one path at most, as the kernel allows (ELOOP beyond).
constexpr int kMaxLinks = 40;

// Splits on '/' and drops empty parts, so "/a//b/" gives a and b, and "" or "/" gives none;
// whether the path was absolute is not kept.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The target of the symbolic link `path`, or nothing when it is not one.
bool linkTarget(const std::string& path, std::string& target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    // A link's st_size can be 0 (then 255 is tried); the extra byte lets a read that fills the
    // whole buffer count as possibly cut short, since readlink does not report truncation, so the
    // buffer doubles and reads again.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string workingDirectory() {
    std::error_code ec;
    return fs::current_path(ec).string();
}

// resolvedPath of `path`, the working directory given.
std::string resolvedAgainst(const std::string& path, const std::string& cwd) {
    const std::string start = path.empty() || path.front() != '/' ? cwd + "/" + path : path;
    const std::vector<std::string> parts = components(start);
    std::deque<std::string> rest(parts.begin(), parts.end());
    std::string done;  // resolved so far: "" is the root, else "/a/b"
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // At the root ".." stays at the root; elsewhere the last name of done is dropped
            // without checking that it exists.
            done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + part;
        std::string target;
        // Past kMaxLinks a link is kept as a plain name instead of failing. A relative target
        // resolves from done: for "/a/l" with l pointing to "../b", done stays "/a", then ".."
        // empties it and "b" gives "/b".
        if (links < kMaxLinks && linkTarget(next, target)) {
            ++links;
            const std::vector<std::string> inner = components(target);
            rest.insert(rest.begin(), inner.begin(), inner.end());
            if (!target.empty() && target.front() == '/') done.clear();
            continue;
        }
        done = next;
    }
    return done.empty() ? "/" : done;
}

}  // namespace

std::string resolvedPath(const std::string& path) { return resolvedAgainst(path, workingDirectory()); }

bool sameFile(const std::string& a, const std::string& b) {
    FileIdentities identities;
    return identities.of(a) == identities.of(b);
}

std::size_t longestName(const std::string& path) {
    std::size_t longest = 0;
    for (const std::string& part : components(path)) longest = std::max(longest, part.size());
    return longest;
}

std::string FileIdentities::of(const std::string& path) {
    const auto inode = [](const struct stat& st) {
        std::string id = "i";
        id += std::to_string(st.st_dev);
        id += ':';
        id += std::to_string(st.st_ino);
        return id;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return inode(st);
    // A name the kernel cannot open now may still reach a file once a writer
    // has made its folders ("nosuchdir/../case.yaml" is case.yaml then).
    const std::string target = resolved(path);
    if (::stat(target.c_str(), &st) == 0) return inode(st);
    // The "i" and "p" prefixes keep an inode identity from ever equalling a path identity.
    return "p" + target;
}

std::string FileIdentities::resolved(const std::string& path) {
    if (cwd_.empty()) cwd_ = workingDirectory();
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // A last name of ".", ".." or none depends on the links of its folder, so the whole path is
    // resolved without the cache.
    if (name.empty() || name == "." || name == "..") return resolvedAgainst(path, cwd_);
    // The folder once per folder; then the name itself, unless it is a link.
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    auto known = folders_.find(folder);
    // Keyed by the folder as written, slash kept: "a/x" and "a/y" share "a/", and a bare name uses
    // ".".
    if (known == folders_.end()) known = folders_.emplace(folder, resolvedAgainst(folder, cwd_)).first;
    const std::string joined = (known->second == "/" ? "" : known->second) + "/" + name;
    struct stat st {};
    // Only a link needs resolving past its folder; any other last name, existing or not, is joined
    // as written.
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return resolvedAgainst(joined, cwd_);
    return joined;
}

}  // namespace files
