// Field-stack writers of the controller: HDF5 snapshots (read from the device
// field stack in row blocks) and legacy VTK files (read from the host field
// stack). Both throw std::runtime_error naming the file and the cause when
// nothing complete could be written; an earlier file of that name is kept.
#pragma once

#include <cstdint>
#include <string>

#include "Simulation/Solver/SnapshotSummary.h"

class Config;

namespace fieldio {

// Writes the snapshot `name` from the device field stack `deviceFields`
// (`planes` planes of nx * ny values; `dimension` 1 or 2) holding the state at
// solver time `time` (microseconds, stored as the root attribute "time").
// `rowsPerBlock` 0 takes the default block height; a test may force smaller
// blocks. Returns the time and the not-a-number count of the density plane.
//
// Datasets (32-bit float, {ny, nx}, chunked, shuffle + deflate level 6), each
// in physical units; not-a-number is stored as 0:
//   2-D: "density", "vx", "vy", "temperature": planes 2, 3, 4, 5, scaled;
//        "pressure": density * R * temperature of the stored datasets;
//   1-D: "density", "vx", "temperature": planes 0, 1, 2 in the units of the
//        case's rho0, c0 and T0; "vy": 0; "pressure": plane 3 in Pa;
//   both: "density_gradient": magnitude of the central-difference gradient of
//        the density dataset per metre, 0 on the one-cell border.
// The file is written under a temporary name beside `name` and renamed over
// it only when complete. A failed device copy clears the pending runtime
// error it caused, unless an error was already pending before the call.
template <class fpstore>
SnapshotSummary exportAsHDF5(const std::string& name, const fpstore* deviceFields, std::uint64_t nx,
                             std::uint64_t ny, std::uint64_t planes, int dimension, const Config& config,
                             double time, std::uint64_t rowsPerBlock = 0);

// Host bytes exportAsHDF5 allocates for an nx x ny lattice with the default
// row blocks and stored values of `storedBytes` bytes: the single-precision
// output of one row block and the staging area of the device copies.
std::uint64_t snapshotHostBytes(std::uint64_t nx, std::uint64_t ny, int dimension, std::uint64_t storedBytes);

// Writes the legacy VTK file `name` from the host field stack `hostFields`
// (`planes` planes of nx * ny values, at least 6): big-endian float arrays
// "density" (plane 2 x 4 rho0), "vx" and "vy" (planes 3 and 4 x sqrt(R T0)),
// "temperature" (plane 5 x T0), "pressure" (plane 0) and "Mach" (plane 1),
// in either dimension; not-a-number is stored as 0.
template <class fpstore>
void exportAsVTK(const std::string& name, const fpstore* hostFields, std::uint64_t nx, std::uint64_t ny,
                 std::uint64_t planes, const Config& config);

// deflateAvailable(), whether snapshots are compressed, is declared with
// SnapshotSummary, where the solver's users reach it.

}  // namespace fieldio
