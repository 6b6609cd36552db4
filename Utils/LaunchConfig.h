// Launch geometry: the block/thread split of a launch over a lattice or image.
#pragma once

#include <algorithm>
#include <cstdint>

#include "Utils/solver_typedefs.h"

// Per axis: a requested count below the grid size gives grid/count + 1 blocks
// (an exact multiple still gets a spare block; kernels bound-check), otherwise
// one block; threads per block never exceed the grid size.
static inline LaunchConfig getLaunchConfig(dim3 grid, dim3 threadCount) {
    auto blocks = [](unsigned g, unsigned t) -> unsigned { return t < g ? g / t + 1 : 1; };
    LaunchConfig cfg;
    cfg.block = dim3(blocks(grid.x, threadCount.x), blocks(grid.y, threadCount.y), blocks(grid.z, threadCount.z));
    cfg.thread = dim3(std::min(threadCount.x, grid.x), std::min(threadCount.y, grid.y), std::min(threadCount.z, grid.z));
    return cfg;
}

// The same rule with 64-bit thread counts and 64-bit arithmetic.
static inline LaunchConfig getLaunchConfig(dim3 grid, std::uint64_t threadCountX, std::uint64_t threadCountY,
                                           std::uint64_t threadCountZ) {
    auto blocks = [](std::uint64_t g, std::uint64_t t) -> std::uint64_t { return t < g ? g / t + 1 : 1; };
    auto threads = [](std::uint64_t g, std::uint64_t t) -> std::uint64_t { return std::min(t, g); };
    LaunchConfig cfg;
    cfg.block = dim3(static_cast<unsigned>(blocks(grid.x, threadCountX)), static_cast<unsigned>(blocks(grid.y, threadCountY)),
                     static_cast<unsigned>(blocks(grid.z, threadCountZ)));
    cfg.thread = dim3(static_cast<unsigned>(threads(grid.x, threadCountX)), static_cast<unsigned>(threads(grid.y, threadCountY)),
                      static_cast<unsigned>(threads(grid.z, threadCountZ)));
    return cfg;
}
