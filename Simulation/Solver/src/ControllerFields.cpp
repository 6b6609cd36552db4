// The controller's field access: single values, the field-window request and
// whole planes copied from the device field stack, and the field writers.
#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Simulation/Solver/src/FieldWriters.h"
#include "Utils/Configuration/Config.h"

namespace {

// The fixed window that _callTransfer() copies: kDebugCopyCount values from element
// kDebugCopyStart on. getFields refuses any stack shorter than 1,501,000 elements, the window's
// end.
constexpr std::uint64_t kDebugCopyStart = 1500000;
constexpr std::uint64_t kDebugCopyCount = 1000;

}  // namespace

// Reads one element of the device field stack, which holds planes_ * cells() elements. An index
// outside it, or a failed copy, gives quiet NaN instead of throwing. For example, with 8 planes of
// 100 cells, the indices 0 to 799 are read.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer(long long index) {
    const fpstore nan = std::numeric_limits<fpstore>::quiet_NaN();
    if (index < 0 || static_cast<std::uint64_t>(index) >= planes_ * cells()) return nan;
    fpstore value = nan;
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + index;
    if (device::cleared(cudaMemcpy(&value, source, sizeof(fpstore), cudaMemcpyDefault)) != cudaSuccess) return nan;
    return value;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer(long long offset, long long size) {
    const std::uint64_t stack = planes_ * cells();
    // The size is checked against stack - offset rather than offset + size, so a huge size cannot
    // wrap the sum. With a stack of 800, offset 700 and size 100 pass, size 101 throws, and size 0
    // copies nothing.
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) > stack ||
        static_cast<std::uint64_t>(size) > stack - static_cast<std::uint64_t>(offset))
        throw std::runtime_error("Transfer failed");
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + offset;
    if (device::cleared(cudaMemcpy(memManager->getHostFieldData(), source,
                                   static_cast<std::size_t>(size) * sizeof(fpstore), cudaMemcpyDefault)) != cudaSuccess)
        throw std::runtime_error("Transfer failed");
}

// Copies the fixed window into the host field stack. Its bounds rest on the length check that
// getFields makes before calling it.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer() {
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + kDebugCopyStart;
    cudaMemcpy(memManager->getHostFieldData(), source, kDebugCopyCount * sizeof(fpstore), cudaMemcpyDefault);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::getVoxelValue(long long address) {
    return _callTransfer(address);
}

// The address is y * nx + offset * cells() + x, so `offset` counts whole planes. With nx = 100 and
// 10,000 cells, (x 3, y 2, offset 1) gives 200 + 10,000 + 3 = 10,203.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::getVoxelValue(int x, int y, long long offset) {
    const long long nx = dim.sim.x;
    const long long planeSize = static_cast<long long>(cells());
    long long row = 0, plane = 0, address = 0;
    // Each product and sum is checked for overflow, and an overflow gives NaN. The range itself is
    // left to _callTransfer.
    if (__builtin_mul_overflow(static_cast<long long>(y), nx, &row) ||
        __builtin_mul_overflow(offset, planeSize, &plane) || __builtin_add_overflow(row, plane, &address) ||
        __builtin_add_overflow(address, static_cast<long long>(x), &address))
        return std::numeric_limits<fpstore>::quiet_NaN();
    return _callTransfer(address);
}

// The field-window request: up to `size` values of field plane 2 (the 2-D
// density; in 1-D the temperature) from element `address` on, never more than
// the buffer holds (`length`) or the plane has.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getFieldPlot(int id) {
    (void)id;
    Request& request = command_buffer->request;
    static_assert(plane::Density == plane1d::Temperature);
    const std::uint64_t planeSize = cells();
    // A start past the plane copies nothing and leaves the request's buffer unchanged.
    if (request.address >= planeSize) return;
    // The interactive probe tool may resize the request while a frame runs.
    const std::uint64_t size = std::atomic_ref<std::uint64_t>(request.size).load(std::memory_order_relaxed);
    // For example, size 500, buffer length 256 and 100 cells left in the plane copy 100 values.
    const std::uint64_t count = std::min({size, request.length, planeSize - request.address});
    if (count == 0) return;
    // The source is the request's cell within the density plane, at plane::Density * planeSize
    // elements into the stack.
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + request.address + plane::Density * planeSize;
    if (device::cleared(cudaMemcpy(request.buffer.data, source, count * sizeof(fpstore), cudaMemcpyDefault)) !=
        cudaSuccess)
        throw std::runtime_error("Transfer failed");
}

// Planes id .. id + 7 (as many as the stack holds) into the host field stack.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getField(int id) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= planes_) throw std::runtime_error("Transfer failed");
    // Near the end of the stack fewer planes are copied: with 10 planes and id 5, planes 5 to 9
    // are copied.
    const std::uint64_t planes = std::min<std::uint64_t>(planeFull::Count, planes_ - static_cast<std::uint64_t>(id));
    _callTransfer(static_cast<long long>(static_cast<std::uint64_t>(id) * cells()),
                  static_cast<long long>(planes * cells()));
    // Records how many planes the host stack now holds, the count that exportAsVTK writes.
    hostPlanes_ = planes;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getFields() {
    if (planes_ * cells() < kDebugCopyStart + kDebugCopyCount) throw std::runtime_error("Transfer failed");
    _callTransfer();
}

// Reads the device field stack directly with all planes_ planes, so it needs no earlier getField.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
SnapshotSummary Controller<fpcompute, fpstore, fusedType, DIM, k>::exportAsHDF5(std::string name, double time) {
    return fieldio::exportAsHDF5<fpstore>(name, static_cast<const fpstore*>(memManager->getDeviceFieldData()),
                                          dim.sim.x, dim.sim.y, planes_, DIM, *command_buffer->config, time);
}

// Writes the host field stack with hostPlanes_ planes, so it shows whatever the last getField (or
// getFields) copied.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::exportAsVTK(std::string name) {
    fieldio::exportAsVTK<fpstore>(name, static_cast<const fpstore*>(memManager->getHostFieldData()), dim.sim.x,
                                  dim.sim.y, hostPlanes_, *command_buffer->config);
}

// Explicitly instantiates every member defined here for one controller instance.
#define SOLVER_CONTROLLER_FIELD_MEMBERS(fpc, fps, ft, D, K)                                     \
    template fps Controller<fpc, fps, ft, D, K>::_callTransfer(long long);                      \
    template void Controller<fpc, fps, ft, D, K>::_callTransfer(long long, long long);          \
    template void Controller<fpc, fps, ft, D, K>::_callTransfer();                              \
    template fps Controller<fpc, fps, ft, D, K>::getVoxelValue(long long);                      \
    template fps Controller<fpc, fps, ft, D, K>::getVoxelValue(int, int, long long);            \
    template void Controller<fpc, fps, ft, D, K>::getFieldPlot(int);                            \
    template void Controller<fpc, fps, ft, D, K>::getField(int);                                \
    template void Controller<fpc, fps, ft, D, K>::getFields();                                  \
    template SnapshotSummary Controller<fpc, fps, ft, D, K>::exportAsHDF5(std::string, double); \
    template void Controller<fpc, fps, ft, D, K>::exportAsVTK(std::string);
// Applies it to each instance listed by SOLVER_CONTROLLER_INSTANCES: the 1-D double instance and
// the two 2-D instances.
SOLVER_CONTROLLER_INSTANCES(SOLVER_CONTROLLER_FIELD_MEMBERS)
