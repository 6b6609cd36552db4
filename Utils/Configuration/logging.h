// Named file loggers of a run.
//
// Every logger is a thread-safe spdlog logger registered process-wide under a
// unique name. Loggers that write the same file share one file sink: the file
// is opened (and truncated) when the first logger of the run names it (or,
// while new files are held, when they are released), and the loggers that
// follow append to the same open file, so none of them truncates lines
// another has written. Each logger keeps its own line pattern. A logger
// flushes at once after a warning or an error, and every file logger is
// flushed at least once a second, so that a run that is killed leaves its
// logs up to about its last second; explicit flushes stay where they were.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace logging {

// Creates and registers the logger `name` writing `path` with the library's
// default pattern and level. Throws spdlog::spdlog_ex when `name` is already
// registered (before touching any file) or when the file cannot be opened.
std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path);

// The same; a file that cannot be opened fails with spdlog::spdlog_ex
// "Log file "<path>" (<origin>) could not be opened: <reason>", where `origin`
// says where the path comes from (a settings key and its value).
std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path,
                                                 const std::string& origin);

// From now on the file of a new logger is not opened at once: its lines wait
// in memory until releaseHeldFiles(), so that a run can check the names of
// the files it writes before any of them is truncated.
void holdNewFiles();

// What releaseHeldFiles does with a held file that exists already.
enum class ExistingFiles {
    Replace,        // truncate it, as any log file is
    KeepUnlessLog,  // leave it as it is unless it is a log of this system (a
                    // regular file that begins with a line of the logging
                    // library's default pattern): a refused run whose input
                    // names are not all known cannot tell it is not one
};

// Opens the held files (truncating each), in the order loggers named them,
// writes the lines that waited, and opens new files at once again. A held
// file that is one of `inputs` (the same file, files::sameFile), or that
// `existing` keeps, is never opened: its lines, and those logged to it later,
// are dropped. A file that cannot be opened drops its lines too; the first
// such failure is thrown (spdlog::spdlog_ex, as createFileLogger throws it)
// once every held file has been dealt with.
void releaseHeldFiles(const std::vector<std::string>& inputs = {},
                      ExistingFiles existing = ExistingFiles::Replace);

// Whether a log may be written over what lies at `path`: nothing, an empty
// regular file, or a log of this system (as ExistingFiles::KeepUnlessLog
// tells one). Anything else is a file of the user's own.
bool mayReplace(const std::string& path);

// Drops every held file unopened (its lines, and those logged to it later, go
// nowhere; nothing is created) and opens new files at once again. Each is
// noted unwritten with `reason`.
void dropHeldFiles(const std::string& reason);

// A held file that releaseHeldFiles or dropHeldFiles did not write, as its
// logger named it, and why ("\"Runtime.log\" is not a log of this system").
struct UnwrittenFile {
    std::string path;
    std::string reason;
};

// The held files left unwritten since the loggers were last reset.
std::vector<UnwrittenFile> unwrittenFiles();

// Writes out what every file logger holds (lines in the file buffers reach
// their files). A file that cannot take them is skipped; nothing is thrown.
void flushAll() noexcept;

// Number of distinct files currently open by the shared sinks (held files
// not counted).
std::size_t openFileCount();

// Stops (true) or restarts (false) the periodic flush, so that a test can see
// which lines a logger keeps buffered until an explicit flush.
void holdPeriodicFlush(bool held);

// Drops every logger made by createFileLogger and closes every shared file
// (once no one holds a logger on it), so that the names can be registered
// again and the next logger on a path truncates it again. A run calls it at
// its end, after flushAll.
void resetFileLoggers();

}  // namespace logging
