/*
 * Opens a path for reading only when it is a regular file, and otherwise returns text saying what
 * is there and whether nothing exists at all. The type is checked with stat first, the file is
 * opened non-blocking so a FIFO swapped in meanwhile cannot stall the open, and fstat then
 * confirms the opened descriptor is still a regular file. Only after that is blocking mode
 * restored and the descriptor handed to a stream.
 */
#include "Utils/Configuration/input_files.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace input_files {
namespace {

// An empty result means a regular file; notARegularFile returns it as is.
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "is a directory, not a regular file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(mode)) return "is a character device, not a regular file";
    if (S_ISBLK(mode)) return "is a block device, not a regular file";
    if (S_ISSOCK(mode)) return "is a socket, not a regular file";
    return "is not a regular file";
}

std::string openError(int error) { return std::string("could not be opened: ") + std::strerror(error); }

// The stream owns the file buffer, which owns (and closes) the descriptor.
class FileStream final : public std::istream {
public:
    // The base is built without a buffer because buffer_ is constructed after it; rdbuf installs
    // buffer_ once it exists.
    explicit FileStream(int fd) : std::istream(nullptr), buffer_(fd, std::ios::in) { rdbuf(&buffer_); }

private:
    __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace

OpenedFile openRegularFile(const std::string& path) {
    OpenedFile out;
    // A NUL would end c_str() early, so stat and open would act on a shorter, different path.
    if (path.find('\0') != std::string::npos) {
        out.problem = "could not be opened: the path contains a NUL character";
        return out;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR counts as missing: some folder on the path is not a folder, so nothing can exist
        // there.
        out.missing = errno == ENOENT || errno == ENOTDIR;
        out.problem = openError(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.problem = kindOf(st.st_mode);
        return out;
    }
    // The path may have changed since: open without waiting, look again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.missing = errno == ENOENT || errno == ENOTDIR;
        out.problem = openError(errno);
        return out;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno;
        out.problem = S_ISREG(st.st_mode) ? openError(error) : kindOf(st.st_mode);
        ::close(fd);
        return out;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode only guarded the open; when the flags cannot be read it is left set.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.stream = std::make_unique<FileStream>(fd);
    return out;
}

std::string notARegularFile(const std::string& path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return "";
    return kindOf(st.st_mode);
}

}  // namespace input_files
