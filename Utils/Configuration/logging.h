// Named file loggers of a run.
//
// Every logger is a thread-safe spdlog logger registered process-wide under a
// unique name. Loggers that write the same file share one file sink: the file
// is opened (and truncated) when the first logger of the run names it, and the
// loggers that follow append to the same open file, so none of them truncates
// lines another has written. Each logger keeps its own line pattern. A logger
// flushes at once after a warning or an error, and every file logger is
// flushed at least once a second, so that a run that is killed leaves its
// logs up to about its last second; explicit flushes stay where they were.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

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

// Writes out what every file logger holds (lines in the file buffers reach
// their files). A file that cannot take them is skipped; nothing is thrown.
void flushAll() noexcept;

// Number of distinct files currently held open by the shared sinks.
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
