// Range checks of the loaders: each refusal names the file, the key and the
// value, is written to the loader's log as an error (flushed) and thrown.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace config_detail {

// The working directory as a string (empty when it cannot be determined).
inline std::string workingDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Logs `message` as an error, flushes, and throws it.
[[noreturn]] inline void refuse(const std::shared_ptr<spdlog::logger>& logger, const std::string& message) {
    if (logger) {
        logger->error("{}", message);
        logger->flush();
    }
    throw std::runtime_error(message);
}

// "<kind> file "<path>": <key> = <value> <problem>"
template <class T>
std::string badValue(const std::string& kind, const std::string& path, const std::string& key, const T& value,
                     const std::string& problem) {
    return fmt::format("{} file \"{}\": {} = {} {}", kind, path, key, value, problem);
}

}  // namespace config_detail
