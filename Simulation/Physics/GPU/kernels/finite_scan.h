// Count of the lattice cells whose state is not a finite number, outside the
// body the step kernels leave not-a-number by design: one launch without a
// block barrier in which each thread counts its cells and adds its count (and
// the lowest cell it found) to one device tally, and a copy of that tally back.
#pragma once

#include <cstdint>

#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"
#include "platform/device_support.h"

namespace fieldscan {

// The cells the count leaves out: none; the geometric wedge's body (the step
// kernels' inside test, band included); or the cells that the boundary mask
// marks as solid or as band cells.
enum class Body : int { None = 0, Wedge = 1, Mask = 2 };

// Field planes whose values make up a cell's state (at most kMaxPlanes).
inline constexpr int kMaxPlanes = 4;
struct Planes {
    int index[kMaxPlanes] = {0, 0, 0, 0};
    int count = 0;
};

// Result of a count: the cells found and the lowest cell index among them
// (kNoCell when none). Words of the device atomics.
inline constexpr unsigned long long kNoCell = ~0ULL;
struct Tally {
    unsigned long long count = 0;
    unsigned long long first = kNoCell;
};

// The launch of one count: blocks of kThreads threads, enough of them for
// kCellsPerThread cells per thread but at most kMaxBlocks; each thread
// strides over the lattice.
inline constexpr unsigned kThreads = 128;
inline constexpr unsigned kCellsPerThread = 8;
inline constexpr unsigned kMaxBlocks = 256;

// Device storage of the tally (`allocate`, once, at set-up; bytes() device
// bytes); `count` clears it, launches the count over `stack` (planes of
// `lattice.x * lattice.y` values of S) and reads it back. `params` (device)
// is read for the wedge geometry, `mask` (device, one word per cell) for the
// mask body; either may be null when `body` does not use it. The wedge geometry is evaluated in the
// precision T, as the step kernels evaluate it. Returns the runtime's status
// of the launch and copy (`out` is valid only on cudaSuccess).
template <class T, class S>
class NonFiniteScan {
public:
    NonFiniteScan() = default;
    NonFiniteScan(const NonFiniteScan&) = delete;
    NonFiniteScan& operator=(const NonFiniteScan&) = delete;

    cudaError_t allocate() { return device::allocate(tally_, bytes()); }
    cudaError_t count(const S* stack, dim3 lattice, const Planes& planes, Body body, const SolverParams* params,
                      const int* mask, Tally& out);

    // Device bytes of the tally.
    static constexpr std::uint64_t bytes() { return sizeof(Tally); }

private:
    device::DeviceArray<Tally> tally_;
};

}  // namespace fieldscan
