// Helpers of the configuration tests: a scratch working directory per test,
// fixture files edited key by key, and file reading.
#pragma once

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Utils/Configuration/logging.h"

namespace config_test {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& name) { return std::string(SOLVER_TEST_FIXTURES) + "/config/" + name; }

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Navigates a dotted key path, creating nothing.
inline YAML::Node child(YAML::Node node, const std::string& dotted) {
    std::stringstream ss(dotted);
    for (std::string part; std::getline(ss, part, '.');) node.reset(node[part]);
    return node;
}

inline void removeKey(YAML::Node root, const std::string& dotted) {
    const auto dot = dotted.rfind('.');
    if (dot == std::string::npos) {
        root.remove(dotted);
        return;
    }
    YAML::Node parent = child(root, dotted.substr(0, dot));
    parent.remove(dotted.substr(dot + 1));
}

template <class T>
void setKey(YAML::Node root, const std::string& dotted, const T& value) {
    std::stringstream ss(dotted);
    std::vector<std::string> parts;
    for (std::string part; std::getline(ss, part, '.');) parts.push_back(part);
    YAML::Node node = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) node.reset(node[parts[i]]);
    node[parts.back()] = value;
}

// An environment variable set for a scope; its earlier value (or its
// absence) comes back when the scope ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

// An edit of a fixture: removes or changes keys of the parsed file.
using Edit = std::function<void(YAML::Node&)>;

// An edit of a fixture's text, for what a parsed file cannot hold (a key
// written twice).
using TextEdit = std::function<std::string(std::string)>;

// A text edit that appends `lines` to the file.
inline TextEdit appended(const std::string& lines) {
    return [lines](std::string text) { return text + lines; };
}

// A text edit that replaces the first `from` with `to`.
inline TextEdit replaced(const std::string& from, const std::string& to) {
    return [from, to](std::string text) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
}

// `message` equals `expected`, or starts with it when `expected` ends in "...".
inline void expectMessage(const std::string& message, const std::string& expected) {
    const std::string dots = "...";
    if (expected.size() >= dots.size() && expected.compare(expected.size() - dots.size(), dots.size(), dots) == 0) {
        const std::string prefix = expected.substr(0, expected.size() - dots.size());
        EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    } else {
        EXPECT_EQ(message, expected);
    }
}

// The loaders' fixed error.
inline const std::string kLoadError = "Error loading settings. Check Runtime.log";

// `message` is the fixed error followed by ": " and a cause that `log` holds
// as an error line; the cause is `cause` (see expectMessage), or any text
// when `cause` is empty.
inline void expectLoadError(const std::string& message, const std::string& cause, const std::string& log) {
    const std::string prefix = kLoadError + ": ";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    const std::string actual = message.substr(prefix.size());
    if (!cause.empty()) expectMessage(actual, cause);
    EXPECT_NE(log.find("[error] " + actual + "\n"), std::string::npos) << log;
}

// Each test runs in its own scratch directory (with "logs/" and "Results/res/"
// below a "work/" folder, so "../Results/" resolves) and starts with no
// registered loggers and no open log files.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        logging::resetFileLoggers();
        previous_ = fs::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        root_ = fs::temp_directory_path() / ("solver_config_" + std::to_string(::getpid()) + "_" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "work" / "logs");
        fs::create_directories(root_ / "Results" / "res");
        fs::current_path(root_ / "work");
    }
    void TearDown() override {
        logging::resetFileLoggers();
        fs::current_path(previous_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Writes the fixture `name` with `edit` applied into the working directory.
    std::string writeEdited(const std::string& name, const Edit& edit, const std::string& as = "",
                            const TextEdit& text = nullptr) {
        YAML::Node node = YAML::LoadFile(fixture(name));
        if (edit) edit(node);
        const std::string out = as.empty() ? name : as;
        const std::string dumped = YAML::Dump(node) + "\n";
        std::ofstream(out, std::ios::binary) << (text ? text(dumped) : dumped);
        return out;
    }

    fs::path work() const { return root_ / "work"; }
    fs::path root() const { return root_; }

private:
    fs::path previous_;
    fs::path root_;
};

}  // namespace config_test
