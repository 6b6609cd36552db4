// Opening the files a run reads (settings, case, boundary mask and normals)
// without ever waiting: only a regular file is opened for reading. A FIFO
// would block open() until a writer appears, and a directory or a device
// gives no usable content, so those are reported instead of opened.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace input_files {

struct OpenedFile {
    std::unique_ptr<std::istream> stream;  // the open file; null when it was not opened
    bool missing = false;                  // nothing exists at the path (or a folder on it does not)
    std::string problem;                   // why it was not opened, e.g. "is a FIFO, not a regular file"
    std::uint64_t size = 0;                // bytes of the open file, as it was opened
};

// Bytes a settings, case or render-configuration file may hold: such a file is
// read whole, so a larger one is refused before anything is read.
inline constexpr std::uint64_t kMaxConfigFileBytes = 16ull << 20;  // 16 MiB

// Opens `path` for reading when it names a regular file (symbolic links are
// followed). The file's type is checked before it is opened, and it is opened
// non-blocking and checked again, so no kind of file makes this wait.
OpenedFile openRegularFile(const std::string& path);

// What lies at `path` when it is not a regular file that can be opened:
// empty when it is one, or when nothing exists there.
std::string notARegularFile(const std::string& path);

}  // namespace input_files
