// The four wrappers around the steps of the file loaders. Each runs its step
// once and handles exceptions derived from std::exception only; anything else
// passes through unchanged.
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Utils/Console/escape.h"

// The fixed error that ends a loader whose required step failed.
inline constexpr const char* kLoadSettingsError = "Error loading settings. Check Runtime.log";

// The fixed error followed by the cause that the log holds.
inline std::string loadErrorWithCause(const std::string& cause) { return std::string(kLoadSettingsError) + ": " + cause; }

// A load that ended with the fixed error and its cause, already logged. Its
// own type lets an outer step pass it on without wrapping it a second time.
struct LoadSettingsError : std::runtime_error {
    explicit LoadSettingsError(const std::string& cause) : std::runtime_error(loadErrorWithCause(cause)) {}
};

// A failing step logs "{what} could not be loaded. Reason: {reason}" as an
// error, flushes, and ends the load with kLoadSettingsError followed by that
// line. Texts from outside (the parser's messages, paths) are escaped, so the
// line holds no control characters and stays valid UTF-8.
template <class Step>
void loadRequired(std::shared_ptr<spdlog::logger>& logger, const std::string& what, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const std::exception& e) {
        const std::string cause = text::escaped(what + " could not be loaded. Reason: " + e.what());
        if (logger) {
            logger->error("{}", cause);
            logger->flush();
        }
        throw LoadSettingsError(cause);
    }
}

// A failing step logs `what` alone as an information line.
template <class Step>
void loadOptional(std::shared_ptr<spdlog::logger>& logger, const std::string& what, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const std::exception&) {
        if (logger) logger->info("{}", what);
    }
}

// A failing step logs "{what} Reason: {reason}" as a warning.
template <class Step>
void loadOptionalWarn(std::shared_ptr<spdlog::logger>& logger, const std::string& what, Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (const std::exception& e) {
        if (logger) logger->warn("{} Reason: {}", what, text::escaped(e.what()));
    }
}

// A failing step runs the fallback, then logs "{what} Reason: {reason}" as a warning.
template <class Step, class Fallback>
void loadOptionalWithFallback(std::shared_ptr<spdlog::logger>& logger, const std::string& what, Step&& step,
                              Fallback&& fallback) {
    try {
        std::forward<Step>(step)();
    } catch (const std::exception& e) {
        std::forward<Fallback>(fallback)();
        if (logger) logger->warn("{} Reason: {}", what, text::escaped(e.what()));
    }
}
