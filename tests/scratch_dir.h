// Where the C++ tests write their files: a folder of the build tree, so that
// test runs of two checkouts (or two builds) on one machine never share a
// folder. Most tests empty their own subfolder when they start and leave it
// for inspection; a `Folder` is removed when its test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testscratch {

inline std::filesystem::path root() { return std::filesystem::path(SOLVER_TEST_SCRATCH); }

// A fresh folder of the running test's own below root()/<area>, removed when
// the test ends (passed or failed).
class Folder {
public:
    explicit Folder(const std::string& area) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = root() / area / (std::string(info->test_suite_name()) + "_" + info->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testscratch
