// What one HDF5 snapshot holds besides its fields.
#pragma once

#include <cstdint>

struct SnapshotSummary {
    double time = 0.0;           // solver time of the state written (microseconds)
    std::uint64_t cells = 0;     // cells of the density plane
    std::uint64_t nanCells = 0;  // of them not a number (stored as 0)
};
