// Where the C++ tests write their files: a folder of the build tree, so that
// test runs of two checkouts (or two builds) on one machine never share a
// folder. Each test empties its own subfolder when it starts and leaves it for
// inspection.
#pragma once

#include <filesystem>

namespace testscratch {

inline std::filesystem::path root() { return std::filesystem::path(SOLVER_TEST_SCRATCH); }

}  // namespace testscratch
