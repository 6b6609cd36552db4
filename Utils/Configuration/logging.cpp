#include "Utils/Configuration/logging.h"

#include "Utils/Console/escape.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace logging {
namespace {

using FileSink = spdlog::sinks::basic_file_sink_mt;

// The per-logger sink: formats with the logger's own pattern, then hands the
// finished line to the file sink shared by every logger on that file. The file
// sink writes the payload as is (pattern "%v", no line end of its own), under
// its own lock, so lines of different loggers never interleave.
class SharedFileSink final : public spdlog::sinks::sink {
public:
    explicit SharedFileSink(std::shared_ptr<FileSink> file)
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
    std::shared_ptr<FileSink> file_;
    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

struct FileRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FileSink>> files;  // keyed by normalised absolute path
    std::set<std::string> names;                             // the loggers registered here
};

FileRegistry& registry() {
    static FileRegistry instance;
    return instance;
}

// One key per file, however the path is spelled ("Runtime.log", "./Runtime.log").
std::string fileKey(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return path;
    return p.string();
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

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path) {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Refuse a taken name before any file is opened or truncated.
    if (spdlog::get(name)) throw spdlog::spdlog_ex("logger with name '" + name + "' already exists");

    const std::string key = fileKey(path);
    std::shared_ptr<FileSink>& file = reg.files[key];
    if (!file) {
        try {
            file = std::make_shared<FileSink>(path, /*truncate=*/true);
        } catch (...) {
            reg.files.erase(key);
            throw;
        }
        file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    }
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<SharedFileSink>(file));
    spdlog::initialize_logger(logger);
    reg.names.insert(name);
    logger->flush_on(spdlog::level::warn);
    startPeriodicFlush();
    return logger;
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

std::shared_ptr<spdlog::logger> createFileLogger(const std::string& name, const std::string& path,
                                                 const std::string& origin) {
    try {
        return createFileLogger(name, path);
    } catch (const spdlog::spdlog_ex& e) {
        if (spdlog::get(name)) throw;  // refused for its name, with the library's text
        throw spdlog::spdlog_ex(fmt::format("Log file {} ({}) could not be opened: {}", text::quoted(path), origin,
                                            text::escaped(e.what())));
    }
}

std::size_t openFileCount() {
    FileRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.files.size();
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
}

}  // namespace logging
