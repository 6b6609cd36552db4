// What one HDF5 snapshot holds besides its fields, and how snapshots are
// stored: what the solver's users (the events) may know of the field writers.
#pragma once

#include <cstdint>

struct SnapshotSummary {
    double time = 0.0;           // solver time of the state written (microseconds)
    std::uint64_t cells = 0;     // cells of the density plane
    std::uint64_t nanCells = 0;  // of them not a number (stored as 0)
};

namespace fieldio {

// True when the HDF5 library can compress with deflate; otherwise snapshots
// are written with chunking and shuffle only.
bool deflateAvailable();

}  // namespace fieldio
