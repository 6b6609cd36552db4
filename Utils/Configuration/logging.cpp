#include "Utils/Configuration/logging.h"

#include "Utils/Configuration/input_files.h"
#include "Utils/Console/escape.h"
#include "Utils/Files/same_file.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace logging {
namespace {

using FileSink = spdlog::sinks::basic_file_sink_mt;

// One log file, shared by every logger that writes it. It is opened (and
// truncated) when the first logger names it, or, while new files are held,
// when they are released; until then the lines written to it wait in memory.
// The file sink writes the payload as is (pattern "%v", no line end of its
// own), under its own lock, so lines of different loggers never interleave.
class LogFile {
public:
    LogFile(std::string path, std::string origin) : path_(std::move(path)), origin_(std::move(origin)) {}

    const std::string& path() const { return path_; }

    // Opens the file and writes the lines that waited. Throws spdlog::spdlog_ex
    // (naming the file and its origin, when one is known) when it cannot be
    // opened; its lines are dropped then.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            file_ = std::make_shared<FileSink>(path_, /*truncate=*/true);
        } catch (const spdlog::spdlog_ex& e) {
            held_.clear();
            dropped_ = true;
            if (origin_.empty()) throw;
            throw spdlog::spdlog_ex(fmt::format("Log file {} ({}) could not be opened: {}", text::quoted(path_),
                                                origin_, text::escaped(e.what())));
        }
        file_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
        for (const auto& [level, line] : held_)
            file_->log(spdlog::details::log_msg(spdlog::source_loc{}, "", level, line));
        held_.clear();
        file_->flush();
    }

    // The file is never opened: its lines go nowhere.
    void drop() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        dropped_ = true;
    }

    void log(const spdlog::details::log_msg& msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_) file_->log(msg);
        else if (!dropped_) held_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }

    void flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_) file_->flush();
    }

    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return file_ != nullptr;
    }

private:
    std::string path_;
    std::string origin_;  // where the path comes from (a settings key and its value); may be empty
    std::mutex mutex_;
    std::shared_ptr<FileSink> file_;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> held_;
    bool dropped_ = false;
};

// The per-logger sink: formats with the logger's own pattern, then hands the
// finished line to the log file shared by every logger on that file.
class SharedFileSink final : public spdlog::sinks::sink {
public:
    explicit SharedFileSink(std::shared_ptr<LogFile> file)
        : file_(std::move(file)), formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            formatter_->format(msg, line);
        }
        spdlog::details::log_msg formatted(msg.time, msg.source, msg.logger_name, msg.level,
                                           spdlog::string_view_t(line.data(), line.size()));
        file_->log(formatted);
    }

    void flush() override { file_->flush(); }

    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        formatter_ = std::move(sink_formatter);
    }

private:
    std::shared_ptr<LogFile> file_;
    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

struct FileRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<LogFile>> files;  // keyed by normalised absolute path
    bool holding = false;                                   // new files wait for releaseHeldFiles()
    std::vector<std::shared_ptr<LogFile>> held;             // in the order they were named
    std::set<std::string> names;                            // the loggers registered here
    std::vector<UnwrittenFile> unwritten;                   // held files releaseHeldFiles did not write
};

FileRegistry& registry() {
    static FileRegistry instance;
    return instance;
}

// One key per file, however the path is spelled ("Runtime.log",
// "./Runtime.log", a link to it, also one whose target does not exist yet):
// the path the load's check of a run's files resolves names to.
std::string fileKey(const std::string& path) {
    return files::resolvedPath(path);
}

// Whether `path` names a file that exists and is not a log of this system:
// anything but a regular file, or a regular file that does not begin with a
// line of the logging library's default pattern ("[2024-01-31 12:00:00.000] [").
// A file that cannot be read counts as not a log.
bool existingNonLog(const std::string& path) {
    input_files::OpenedFile file = input_files::openRegularFile(path);
    if (!file.stream) return !file.missing;
    static constexpr char kStamp[] = "[dddd-dd-dd dd:dd:dd.ddd] [";
    char head[sizeof kStamp - 1] = {};
    file.stream->read(head, sizeof head);
    if (file.stream->gcount() != static_cast<std::streamsize>(sizeof head)) return true;
    for (std::size_t i = 0; i < sizeof head; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(head[i])) != 0;
        if (kStamp[i] == 'd' ? !digit : head[i] != kStamp[i]) return true;
    }
    return false;
}

// Interval of the periodic flush of every registered logger.
constexpr std::chrono::seconds kFlushInterval{1};

// The logging library's flusher thread, started with the first file logger.
// It flushes the loggers under the registry's lock, which dropping a logger
// also takes, and the registry stops it before it releases its loggers.
struct PeriodicFlush {
    std::mutex mutex;
    bool running = false;
    bool held = false;  // stopped by a test
};

PeriodicFlush& periodicFlush() {
    static PeriodicFlush instance;
    return instance;
}

void startPeriodicFlush() {
    PeriodicFlush& flush = periodicFlush();
    std::lock_guard<std::mutex> lock(flush.mutex);
    if (flush.running || flush.held) return;
    spdlog::flush_every(kFlushInterval);
    flush.running = true;
}

}  // namespace

namespace {

std::shared_ptr<spdlog::logger> createLogger(const std::string& name, const std::string& path,
                                             const std::string& origin) {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Refuse a taken name before any file is opened or truncated.
    if (spdlog::get(name)) throw spdlog::spdlog_ex("logger with name '" + name + "' already exists");

    const std::string key = fileKey(path);
    std::shared_ptr<LogFile>& file = reg.files[key];
    if (!file) {
        auto created = std::make_shared<LogFile>(path, origin);
        if (reg.holding) {
            reg.held.push_back(created);
        } else {
            try {
                created->open();
            } catch (...) {
                reg.files.erase(key);
                throw;
            }
        }
        file = created;
    }
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<SharedFileSink>(file));
    spdlog::initialize_logger(logger);
    reg.names.insert(name);
    logger->flush_on(spdlog::level::warn);
    startPeriodicFlush();
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path) {
    return createLogger(name, path, "");
}

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path,
                                                 const std::string& origin) {
    return createLogger(name, path, origin);
}

void flushAll() noexcept {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto& entry : reg.files) {
        try {
            entry.second->flush();
        } catch (...) {
            // A full disk: the other files still get theirs.
        }
    }
}

void holdNewFiles() {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.holding = true;
}

void releaseHeldFiles(const std::vector<std::string>& inputs, ExistingFiles existing) {
    std::vector<std::shared_ptr<LogFile>> held;
    {
        FileRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.holding = false;
        held.swap(reg.held);
    }
    std::exception_ptr first;
    std::vector<UnwrittenFile> unwritten;
    for (const std::shared_ptr<LogFile>& file : held) {
        bool input = false;
        for (const std::string& read : inputs) input = input || files::sameFile(file->path(), read);
        if (input || (existing == ExistingFiles::KeepUnlessLog && existingNonLog(file->path()))) {
            file->drop();
            unwritten.push_back({file->path(), text::quoted(file->path()) +
                                                   (input ? " is a file the run reads" : " is not a log of this system")});
            continue;
        }
        try {
            file->open();
        } catch (const std::exception& e) {
            if (!first) first = std::current_exception();
            unwritten.push_back({file->path(), text::escaped(e.what())});
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    {
        FileRegistry& reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.unwritten.insert(reg.unwritten.end(), unwritten.begin(), unwritten.end());
    }
    if (first) std::rethrow_exception(first);
}

bool mayReplace(const std::string& path) {
    if (!existingNonLog(path)) return true;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0 && !error;
}

void dropHeldFiles(const std::string& reason) {
    std::vector<std::shared_ptr<LogFile>> held;
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.holding = false;
    held.swap(reg.held);
    for (const std::shared_ptr<LogFile>& file : held) {
        file->drop();
        reg.unwritten.push_back({file->path(), reason});
    }
}

std::vector<UnwrittenFile> unwrittenFiles() {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.unwritten;
}

std::size_t openFileCount() {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::size_t open = 0;
    for (auto& entry : reg.files) open += entry.second->isOpen() ? 1 : 0;
    return open;
}

void holdPeriodicFlush(bool held) {
    PeriodicFlush& flush = periodicFlush();
    std::lock_guard<std::mutex> lock(flush.mutex);
    flush.held = held;
    if (held == flush.running) {
        // A zero interval stops the flusher thread (joined before this returns).
        spdlog::flush_every(held ? std::chrono::seconds::zero() : kFlushInterval);
        flush.running = !held;
    }
}

void resetFileLoggers() {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Only the loggers made here: spdlog's default logger stays.
    for (const std::string& name : reg.names) spdlog::drop(name);
    reg.names.clear();
    reg.files.clear();
    reg.held.clear();
    reg.holding = false;
    reg.unwritten.clear();
}

}  // namespace logging
