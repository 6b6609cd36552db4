// Field-stack writers of the controller: HDF5 snapshots (read from the device
// field stack in row blocks) and legacy VTK files (read from the host field
// stack). Both throw std::runtime_error naming the file and the cause when
// nothing complete could be written; an earlier file of that name is kept.
#pragma once

#include <cstdint>
#include <string>

class Config;

namespace fieldio {

// Writes the snapshot `name` from the device field stack `deviceFields`
// (`planes` planes of nx * ny values; `dimension` 1 or 2). `rowsPerBlock` 0
// takes the default block height; a test may force smaller blocks.
//
// Datasets (32-bit float, {ny, nx}, chunked, shuffle + deflate level 6):
//   "density", "vx", "vy", "temperature": planes 2, 3, 4, 5, scaled;
//   "pressure": 2-D: density * temperature (planes 2 and 5), 1-D: plane 3;
//   "density_gradient": magnitude of the central-difference gradient of the
//   density (2-D: plane 2, 1-D: plane 0), 0 on the one-cell border.
// The file is written under a temporary name beside `name` and renamed over
// it only when complete. A failed device copy clears the pending runtime
// error it caused, unless an error was already pending before the call.
template <class fpstore>
void exportAsHDF5(const std::string& name, const fpstore* deviceFields, std::uint64_t nx, std::uint64_t ny,
                  std::uint64_t planes, int dimension, const Config& config, std::uint64_t rowsPerBlock = 0);

// Writes the legacy VTK file `name` from the host field stack `hostFields`
// (`planes` planes of nx * ny values).
template <class fpstore>
void exportAsVTK(const std::string& name, const fpstore* hostFields, std::uint64_t nx, std::uint64_t ny,
                 std::uint64_t planes, const Config& config);

// True when the HDF5 library can compress with deflate; otherwise snapshots
// are written with chunking and shuffle only.
bool deflateAvailable();

}  // namespace fieldio
