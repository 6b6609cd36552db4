// Range checks of the loaders: each refusal names the file, the key and the
// value, is written to the loader's log as an error (flushed) and thrown.
#pragma once

#include <spdlog/spdlog.h>

#include <cmath>
#include <istream>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Utils/Configuration/load_wrappers.h"
#include "Utils/Console/escape.h"

namespace config_detail {

// The working directory as a string (empty when it cannot be determined).
inline std::string workingDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// `value` with its control characters and invalid UTF-8 written as escapes
// (\n, \r, \t, \xHH), so that a value quoted in a message can neither cut it
// (NUL) nor split a log line, and the message stays valid UTF-8.
inline std::string escaped(std::string_view value) { return text::escaped(value); }

// `value` escaped and in double quotes.
inline std::string quotedText(std::string_view value) { return text::quoted(value); }

// Logs `message` as an error, flushes, and throws the loaders' fixed error
// followed by the message. Without a logger (the loaders that log nothing)
// the message alone is thrown.
[[noreturn]] inline void refuse(const std::shared_ptr<spdlog::logger>& logger, const std::string& message) {
    if (logger) {
        logger->error("{}", message);
        logger->flush();
        throw LoadSettingsError(message);
    }
    throw std::runtime_error(message);
}

// "<kind> file "<path>": <key> = <value> <problem>"
template <class T>
std::string badValue(const std::string& kind, const std::string& path, const std::string& key, const T& value,
                     const std::string& problem) {
    return fmt::format("{} file {}: {} = {} {}", kind, quotedText(path), key, value, problem);
}

// A refusal raised inside a load step. It does not derive from std::exception,
// so the load wrappers pass it through unchanged instead of reading it as a
// missing key; the loader catches it and refuses with its message.
struct Refused {
    std::string message;
};

// Checks of values as they are read from one file; a failing check throws
// Refused with the file, the key and the value.
class ValueChecks {
public:
    ValueChecks(std::string kind, std::string path) : kind_(std::move(kind)), path_(std::move(path)) {}

    // "<kind> file "<path>""
    std::string file() const { return kind_ + " file " + quotedText(path_); }

    // "Settings" or "Case": the kind of file, which its loaders' keys are recorded under.
    const std::string& kind() const { return kind_; }

    const std::string& path() const { return path_; }

    [[noreturn]] void fail(const std::string& message) const { throw Refused{message}; }

    template <class T>
    [[noreturn]] void bad(const std::string& key, const T& value, const std::string& problem) const {
        fail(badValue(kind_, path_, key, value, problem));
    }

    // Finite and greater than zero.
    template <class T>
    T positive(const std::string& key, T value) const {
        if (std::isinf(value)) bad(key, value, "must be finite");
        if (!(value > 0)) bad(key, value, "must be positive");
        return value;
    }

    // Finite and not below zero.
    template <class T>
    T nonNegative(const std::string& key, T value) const {
        if (std::isinf(value)) bad(key, value, "must be finite");
        if (!(value >= 0)) bad(key, value, "must not be negative");
        return value;
    }

    template <class T>
    T finite(const std::string& key, T value) const {
        if (!std::isfinite(value)) bad(key, value, "must be finite");
        return value;
    }

    // Finite and not zero (a divisor that may take either sign).
    template <class T>
    T nonZero(const std::string& key, T value) const {
        finite(key, value);
        if (value == 0) bad(key, value, "must not be zero");
        return value;
    }

private:
    std::string kind_;
    std::string path_;
};

// Runs `body`; a Refused raised inside it is logged (when there is a logger),
// flushed and thrown as std::runtime_error with its message.
template <class Body>
void refusing(const std::shared_ptr<spdlog::logger>& logger, Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const Refused& r) {
        refuse(logger, r.message);
    }
}

}  // namespace config_detail
