// Start-of-step copy of the populations that a step kernel copies across cells.
//
// Two treatments copy the populations of a source cell a few cells away: the
// copy wall case of the constant-weight step (rows y >= H-3 from y-3, rows
// y <= 2 from y+4) and the edge columns of the dynamic-weight step (x >= W-3
// from x-4, x <= 2 from x+3). The source cell's own thread overwrites those
// populations in place during the same launch, so the step launch entries take
// this copy first, in a separate launch, and the copying cells read it instead
// of the live planes.
//
// Layout: six lines of `line` cells (rows of width W, or columns of height H),
// slots 0-2 the sources of destination lines 0-2 and slots 3-5 the sources of
// the three last lines; all 98 population planes (f 0-48, then g 0-48) of each
// source cell, plane q of slot s at element q * plane + s * line + position.
#pragma once

#include <cstdint>

#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Utils/lattice_layout.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"
#include "platform/device_support.h"

namespace Pipeline2D {

inline constexpr int START_COPY_SLOTS = 6;
inline constexpr int START_COPY_PLANES = kPopulationPlanes;

// Device view of the copy.
template <class S>
struct EdgeCopy {
    S* data = nullptr;
    std::uint32_t line = 0;   // cells per line (W for rows, H for columns)
    std::uint32_t plane = 0;  // elements per population plane: 6 * line
};

// Slot of a copied destination line d: 0-2 for lines 0-2 (low side), 3-5 for
// lines count-3 .. count-1 (high side).
__host__ __device__ inline int startCopyLowSlot(int d) { return d; }
__host__ __device__ inline int startCopyHighSlot(int d, int count) { return 3 + (d - (count - 3)); }

// Loads f and g of one copied source cell (slot, position along the line).
template <class T, class S>
__device__ inline void loadStartOfStep(T (&f)[Q], T (&g)[Q], const EdgeCopy<S>& copy, int slot, unsigned position) {
    const std::uint64_t base = static_cast<std::uint64_t>(slot) * copy.line + position;
#if defined(__CUDACC__)
#pragma unroll
#endif
    for (int q = 0; q < Q; ++q) {
        f[q] = static_cast<T>(copy.data[static_cast<std::uint64_t>(q) * copy.plane + base]);
        g[q] = static_cast<T>(copy.data[static_cast<std::uint64_t>(Q + q) * copy.plane + base]);
    }
}

// Host owner of the device storage of the copy, sized for one lattice (both
// orientations fit). Not copyable; released on destruction.
template <class S>
class StartOfStepCopy {
public:
    // Allocates the copy for a W x H lattice; throws std::runtime_error with the
    // runtime's text when the device memory cannot be had.
    explicit StartOfStepCopy(dim3 lattice);
    // Device bytes of the copy for a W x H lattice.
    static std::uint64_t bytesFor(dim3 lattice) {
        const std::uint64_t line = lattice.x > lattice.y ? lattice.x : lattice.y;
        return static_cast<std::uint64_t>(START_COPY_PLANES) * START_COPY_SLOTS * line * sizeof(S);
    }
    StartOfStepCopy(const StartOfStepCopy&) = delete;
    StartOfStepCopy& operator=(const StartOfStepCopy&) = delete;

    dim3 lattice() const { return lattice_; }
    // View for copies of rows (line = W) or of columns (line = H).
    EdgeCopy<S> rows() const { return view(lattice_.x); }
    EdgeCopy<S> columns() const { return view(lattice_.y); }

private:
    EdgeCopy<S> view(std::uint32_t line) const {
        return EdgeCopy<S>{data_.get(), line, static_cast<std::uint32_t>(START_COPY_SLOTS) * line};
    }
    dim3 lattice_;
    device::DeviceArray<S> data_;
};

// Launches the copy of the six source lines of every population plane from the
// current device table `var` (rows: the copy wall case's sources, rows 4-6 and
// H-6 .. H-4; columns: the edge columns' sources, columns 3-5 and W-7 .. W-5).
// Source lines outside the lattice (lattices too small for the treatments) are
// clamped to the nearest line. Asynchronous, default stream.
template <class U, int N, int k>
void takeStartOfStepCopy(dim3 grid, SystemVariables<U, N, k>* var, const EdgeCopy<storage_scalar_t<U>>& copy,
                         bool rows);

}  // namespace Pipeline2D
