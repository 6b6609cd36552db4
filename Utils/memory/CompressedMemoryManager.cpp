/*
 * Builds and owns the compressed 2-D lattice layout: the constructor reads the case's lattice size
 * and buffer memory types, allocates every host and device plane in pairs, loads the boundary mask
 * and normals, and writes a buffer table to the memory log. During a run, the exchanges only swap
 * plane pointers inside deviceVariables and then copy that whole image to the device pointer
 * table, so kernels launched afterwards see the new roles. buffer_start is the one piece of state
 * that links the exchanges: swapBuffers advances it batch by batch, and swapDevicePointers, or
 * getDevicePointer through it, resets it to 1 for the next step.
 */
#include "Utils/memory/CompressedMemoryManager.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/input_files.h"
#include "Utils/Console/interrupt.h"
#include "Utils/Console/run_notices.h"
#include "Utils/lattice_layout.h"
#include "Utils/memory/allocator.h"
#include "Utils/memory/boundary_files.h"

namespace {
// The registry name under which compressedMemoryLog looks up an existing memory logger before
// creating a new one.
constexpr const char* kMemoryLogName = "test";
// Planes of each of the two field stacks.
constexpr int kFieldPlanes = plane::Count;
}  // namespace

namespace {
// Creates the memory log ("memory.log" in the logging folder); a file that
// cannot be opened is reported with the folder's key.
std::shared_ptr<spdlog::logger> createMemoryLog(const SettingsConfig& settings) {
    std::shared_ptr<spdlog::logger> log = createFolderLogger(settings, kMemoryLogName, "memory.log");
    log->set_pattern("%v");
    return log;
}
}  // namespace

std::shared_ptr<spdlog::logger> compressedMemoryLog(const SettingsConfig& settings) {
    // A logger already registered under kMemoryLogName is reused, so a refused set-up and a later
    // manager can share one memory log.
    if (std::shared_ptr<spdlog::logger> log = spdlog::get(kMemoryLogName)) return log;
    return createMemoryLog(settings);
}

// Mirrors _initialize's buffer list. Example with float4 (16 bytes), N = 49, k = 8 and 100 cells:
// a plane is 4 * (100 / 16 + 1) = 28 vectors; 28 * 16 * (98 + 16 + 14) = 57344 bytes; the mask
// adds 28 * 4 * 4 = 448 bytes; then comes the table.
template <class T, class U, int N, int k>
std::uint64_t CompressedMemoryManager<T, U, N, k>::deviceBytes(std::uint64_t cells) {
    constexpr std::uint64_t most = UINT64_MAX;
    // The same bound as _load_config, so any lattice that the constructor would refuse reports the
    // saturated value here.
    if (cells > static_cast<std::uint64_t>(INT64_MAX / 8)) return most;
    const std::uint64_t plane = static_cast<std::uint64_t>(compressedPlaneVectors<T>(static_cast<std::int64_t>(cells)));
    // 2N + 2k planes, two field stacks, the mask (4 ints per vector of a plane).
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(plane) * sizeof(U) * (2 * N + 2 * k + 2 * kFieldPlanes) +
        static_cast<unsigned __int128>(plane) * 4 * sizeof(int) + sizeof(SystemVariables<U, N, k>);
    // The sum is formed in 128 bits, so a product past 64 bits is clamped to the largest value
    // instead of wrapping.
    return bytes > most ? most : static_cast<std::uint64_t>(bytes);
}

template <class T, class U, int N, int k>
std::uint64_t CompressedMemoryManager<T, U, N, k>::hostBytes(std::uint64_t cells) {
    const std::uint64_t device = deviceBytes(cells);
    // A saturated device count stays saturated; otherwise only the pointer table, which exists on
    // the device alone, is taken off.
    return device == UINT64_MAX ? device : device - sizeof(SystemVariables<U, N, k>);
}

template <class T, class U, int N, int k>
CompressedMemoryManager<T, U, N, k>::CompressedMemoryManager(CommandBuffer& cb) : command_buffer(&cb) {
    // Set before anything can fail, so a half-built manager holds a valid counter and a null table
    // pointer.
    buffer_start = 1;
    deviceVariablePointer = nullptr;
    if (!cb.settings || !cb.config)
        throw std::runtime_error("Memory manager: the command buffer holds no settings or no case");
    // The logger comes before the try block because the failure handler below writes to it.
    log = createMemoryLog(*cb.settings);
    separator = std::string(total_width, '-');
    // The order matters: _initialize needs texture_size4 from _load_config, and _logBuffers needs
    // the allocated buffers.
    try {
        _load_config();
        _initialize();
        _logBuffers();
    } catch (const runtime::RunInterrupted&) {
        _releaseAll();
        throw;
    } catch (const std::exception& e) {
        _releaseAll();
        // What failed reaches the memory log as well as the caller.
        log->error("{}", e.what());
        log->flush();
        throw;
    } catch (...) {
        _releaseAll();
        throw;
    }
}

template <class T, class U, int N, int k>
CompressedMemoryManager<T, U, N, k>::~CompressedMemoryManager() {
    _releaseAll();
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::_releaseAll() noexcept {
    // Runs over both the host twins and the device set, so it can be called from the constructor's
    // failure path and again from the destructor.
    for (auto* vars : {&hostVariables, &deviceVariables}) {
        for (auto& b : vars->dist) releaseBuffer(b);
        for (auto& b : vars->distBuffer) releaseBuffer(b);
        releaseBuffer(vars->fields);
        releaseBuffer(vars->fieldBuffer);
        releaseBuffer(vars->boundary_mask);
        releaseBuffer(vars->normals);
    }
    // Frees the device pointer table; the raw pointer is cleared so that nothing is left pointing
    // at it.
    table_.reset();
    deviceVariablePointer = nullptr;
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::_load_config() {
    const SettingsConfig& s = *command_buffer->settings;
    // All four placements are accepted here; a non-empty problem string refuses the settings
    // before anything is allocated.
    const bool everyPlacement[4] = {true, true, true, true};
    if (const std::string problem = unsupportedPlacement(s, everyPlacement); !problem.empty()) {
        log->error("{}", problem);
        log->flush();
        throw std::runtime_error(problem);
    }
    // buffer_types is indexed as follows: 0 host fields and mask, 1 host populations and staging,
    // 2 device fields and mask, 3 device populations and staging.
    for (int i = 0; i < 2 * N; ++i) {
        hostVariables.dist[i].type = s.buffer_types[1];
        deviceVariables.dist[i].type = s.buffer_types[3];
    }
    for (int i = 0; i < 2 * k; ++i) {
        hostVariables.distBuffer[i].type = s.buffer_types[1];
        deviceVariables.distBuffer[i].type = s.buffer_types[3];
    }
    for (auto* vars : {&hostVariables, &deviceVariables}) {
        const memoryType t = vars == &hostVariables ? s.buffer_types[0] : s.buffer_types[2];
        vars->fields.type = t;
        vars->fieldBuffer.type = t;
        vars->boundary_mask.type = t;
        vars->normals.type = t;
    }
    const dim3 sim = command_buffer->config->dims.sim;
    // The x and y product is checked first, then the product with z. Each step throws on overflow,
    // naming the lattice.
    const unsigned long long cells =
        checkedProduct(checkedProduct(sim.x, sim.y, "the lattice"), sim.z, "the lattice");
    // This bound keeps every later count of 8-byte values within a signed 64-bit size.
    if (cells > static_cast<unsigned long long>(INT64_MAX / 8))
        throw std::runtime_error(fmt::format("Lattice {} x {} x {} is too large", sim.x, sim.y, sim.z));
    texture_size = static_cast<std::int64_t>(cells);
    // One vector more than the cells strictly need, so a plane always holds at least texture_size
    // + 1 scalars.
    texture_size4 = compressedPlaneVectors<T>(texture_size);
    loaded = true;
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::_initialize() {
    try {
        const unsigned long long plane = static_cast<unsigned long long>(texture_size4);
        // The mask gets four ints per plane vector, so it has at least as many words as there are
        // cells.
        const unsigned long long stack = checkedProduct(kFieldPlanes, plane, "a field stack");
        const unsigned long long maskWords = checkedProduct(4, plane, "the boundary mask");
        // Every buffer's byte count must fit before anything is allocated.
        checkedBytes(stack, sizeof(U), "a field stack");
        checkedBytes(plane, sizeof(U), "a population plane");

        // The table is zeroed on allocation, so it holds null pointers until the first _upload.
        if (const cudaError_t e = device::cleared(device::allocate(table_, sizeof(SystemVariables<U, N, k>)));
            e != cudaSuccess)
            throw std::runtime_error(fmt::format("Allocating the device pointer table failed: "
                                                 "cudaErrorMemoryAllocation: {} bytes of device memory could not be "
                                                 "allocated ({})",
                                                 sizeof(SystemVariables<U, N, k>), cudaGetErrorString(e)));
        deviceVariablePointer = table_.get();

        // Each buffer is named by what it holds; the caller's interruption is
        // checked after each pair (a large lattice takes seconds to allocate).
        const auto pair = [&](Buffer<U>& host, Buffer<U>& device, unsigned long long count, const std::string& name) {
            allocateBuffer(count, host, "the host twin of " + name);
            allocateBuffer(count, device, name);
            runtime::throwIfInterrupted();
        };
        for (int i = 0; i < 2 * N; ++i)
            pair(hostVariables.dist[i], deviceVariables.dist[i], plane,
                 fmt::format("population plane {} of {} ({} x {} bytes)", i % N, i < N ? "f" : "g", plane, sizeof(U)));
        for (int i = 0; i < 2 * k; ++i)
            pair(hostVariables.distBuffer[i], deviceVariables.distBuffer[i], plane,
                 fmt::format("staging plane {} of {} ({} x {} bytes)", i % k, i < k ? "f" : "g", plane, sizeof(U)));
        pair(hostVariables.fields, deviceVariables.fields, stack,
             fmt::format("the field stack ({} x {} bytes)", stack, sizeof(U)));
        pair(hostVariables.fieldBuffer, deviceVariables.fieldBuffer, stack,
             fmt::format("the second field stack ({} x {} bytes)", stack, sizeof(U)));
        // The two mask allocations have no interruption check between them; the check after the
        // zeroing below covers both.
        allocateBuffer(maskWords, hostVariables.boundary_mask,
                       fmt::format("the host twin of the boundary mask ({} x {} bytes)", maskWords, sizeof(int)));
        allocateBuffer(maskWords, deviceVariables.boundary_mask,
                       fmt::format("the boundary mask ({} x {} bytes)", maskWords, sizeof(int)));

        // Nothing is read before it is written: the field stacks start at zero
        // and an empty mask means every cell is fluid.
        zeroBuffer(hostVariables.fields);
        zeroBuffer(hostVariables.fieldBuffer);
        zeroBuffer(deviceVariables.fields);
        zeroBuffer(deviceVariables.fieldBuffer);
        zeroBuffer(hostVariables.boundary_mask);
        zeroBuffer(deviceVariables.boundary_mask);
        runtime::throwIfInterrupted();

        const std::string& maskPath = command_buffer->boundary_file;
        const std::string& normalsPath = command_buffer->boundary_normals;
        // With no mask file the zeroed mask stands, and the normals file is not read at all.
        if (maskPath.empty()) return;
        {
            // Only a regular file is read (a FIFO would block the set-up).
            const std::string kind = input_files::notARegularFile(maskPath);
            if (!kind.empty())
                throw std::runtime_error("Boundary mask file " + config_detail::quotedText(maskPath) +
                                         " (case key boundary_files.boundary) " + kind);
            // Opening is tried separately from the type check: a regular file that cannot be
            // opened only leads to a warning and an early return, whereas any other kind of path
            // throws above.
            const input_files::OpenedFile probe = input_files::openRegularFile(maskPath);
            if (!probe.stream) {
                // Read for the nozzle's chamber cells alone (a mask body that
                // cannot be opened is refused before): the run goes on, and
                // its caller is told too.
                const std::string warning = fmt::format(
                    "Boundary mask file {} (case key boundary_files.boundary) {}; the boundary mask is empty (every "
                    "cell is fluid), so the nozzle's chamber holds no cell",
                    config_detail::quotedText(maskPath), probe.problem);
                log->warn("{}", warning);
                run_notices::add(run_notices::Kind::InputWarning, warning);
                return;
            }
        }

        // The normals are read before the mask because MaskCheck checks each mask word's normal
        // index against this list.
        const BoundaryNormals normalsFile = readBoundaryNormals(normalsPath);
        const std::vector<Vec2<float>>& normals = normalsFile.list;
        const dim3 sim = command_buffer->config->dims.sim;
        MaskCheck check{sim.x, sim.y, &normalsFile};
        // Words are read into the host twin only; the device copy follows below.
        if (!readBoundaryMask(maskPath, check, hostVariables.boundary_mask.data, maskWords))
            throw std::runtime_error(
                fmt::format("Boundary mask file {} could not be read", config_detail::quotedText(maskPath)));

        // With an empty list, no normals buffer is allocated and both normals pointers are left as
        // they are.
        if (!normals.empty()) {
            const std::string what = fmt::format("the boundary normals ({} x {} bytes)", normals.size(),
                                                 sizeof(Vec2<float>));
            allocateBuffer(normals.size(), hostVariables.normals, "the host twin of " + what);
            allocateBuffer(normals.size(), deviceVariables.normals, what);
            std::memcpy(hostVariables.normals.data, normals.data(), normals.size() * sizeof(Vec2<float>));
        }
        // Direction from the pointers: a "device" plane may live in host memory.
        cudaMemcpy(deviceVariables.boundary_mask.data, hostVariables.boundary_mask.data,
                   static_cast<std::size_t>(texture_size) * sizeof(int), cudaMemcpyDefault);
        if (!normals.empty())
            cudaMemcpy(deviceVariables.normals.data, hostVariables.normals.data, hostVariables.normals.size,
                       cudaMemcpyDefault);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::_logBuffers() {
    constexpr int nameW = 28, typeW = 6, devW = 8, sizeW = 14;
    // Converts bytes to mebibytes (1 / 1048576), matching the "Size (Mb)" column.
    constexpr double mib = 9.5367431640625e-07;
    // Each column is its width plus two spaces, framed by five '+' signs: 69 characters in all.
    // The 67-character title span is the same width less the two outer '+'.
    const std::string sep = fmt::format("+{:-<{}}+{:-<{}}+{:-<{}}+{:-<{}}+", "", nameW + 2, "", typeW + 2, "",
                                        devW + 2, "", sizeW + 2);
    double total = 0.0;
    auto row = [&](Buffer<U>& b) {
        BufferInfo info = getBufferInfo(b);
        const double size = static_cast<double>(b.size) * mib;
        // The total adds up only the rows printed: populations, staging planes and both field
        // stacks. The mask, the normals and the table are left out.
        total += size;
        log->info(" {:<{}}  {:>{}d}  {:>{}d}  {:>{}.1f} ", info.name, nameW, static_cast<int>(info.attributes.type),
                  typeW, info.attributes.device, devW, size, sizeW);
    };
    const int titleW = nameW + typeW + devW + sizeW + 11;  // 67

    log->info("{}", sep);
    log->info("| {:<{}} | {:<{}} | {:<{}} | {:<{}} |", "Buffer Name", nameW, "Type", typeW, "Device", devW,
              "Size (Mb)", sizeW);
    log->info("{}", sep);
    log->info("{:^{}}", "Distributions", titleW);
    for (int i = 0; i < 2 * N; ++i) row(deviceVariables.dist[i]);
    log->info("{:^{}}", "Buffers", titleW);
    for (int i = 0; i < 2 * k; ++i) row(deviceVariables.distBuffer[i]);
    log->info("{:^{}}", "Fields", titleW);
    row(deviceVariables.fields);
    log->info("{:^{}}", "Field Buffers", titleW);
    row(deviceVariables.fieldBuffer);
    log->info("{}", sep);
    // The total row reuses the name, type and device of the field stack, with the summed size in
    // place of its own.
    BufferInfo info = getBufferInfo(deviceVariables.fields);
    log->info(" {:<{}}  {:>{}d}  {:>{}d}  {:>{}.1f} ", info.name, nameW, static_cast<int>(info.attributes.type), typeW,
              info.attributes.device, devW, total, sizeW);
    log->flush();
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::_upload() {
    // Blocking copy on the default stream: lands after the kernels launched before
    // it and before the next launch reads the table.
    cudaMemcpy(deviceVariablePointer, &deviceVariables, sizeof(deviceVariables), cudaMemcpyHostToDevice);
}

template <class T, class U, int N, int k>
void* CompressedMemoryManager<T, U, N, k>::getDevicePointer() {
    // Every call flips the read and write field stacks, so two calls in one step would hand a
    // kernel the same stacks as before.
    swapDevicePointers();
    return deviceVariablePointer;
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::swapBuffers() {
    const int s = buffer_start;
    // Example with N = 49 and k = 8: the exchanges start at 1, 9, 17, 25, 33 and 41, covering all
    // 48 moving velocities; a seventh call would start at 49 and throw.
    if (s < 1 || s + k - 1 > N - 1)
        throw std::runtime_error(fmt::format(
            "Staging exchange out of range: velocities {} to {} do not exist (the {} moving velocities are exchanged "
            "in {} batches per step; swapDevicePointers starts the next step)",
            s, s + k - 1, N - 1, (N - 1) / k));
    for (int i = 0; i < k; ++i) {
        // Staging slot i of f trades places with velocity s + i, and slot k + i trades with the
        // same velocity's g plane at index s + i + N.
        std::swap(deviceVariables.distBuffer[i].data, deviceVariables.dist[s + i].data);
        std::swap(deviceVariables.distBuffer[k + i].data, deviceVariables.dist[s + i + N].data);
    }
    buffer_start += k;
    // Without the upload, kernels would keep reading the old plane addresses from the device
    // table.
    _upload();
}

template <class T, class U, int N, int k>
void CompressedMemoryManager<T, U, N, k>::swapDevicePointers() {
    // Only data pointers are swapped; sizes, types and names stay attached to their buffer slots.
    std::swap(deviceVariables.fields.data, deviceVariables.fieldBuffer.data);
    _upload();
    // The reset comes after the upload; buffer_start is kept in the manager itself, and the
    // uploaded table copy does not hold it.
    buffer_start = 1;
}

template <class T, class U, int N, int k>
void* CompressedMemoryManager<T, U, N, k>::getDeviceFieldData() {
    // Returns whichever device stack currently sits in the fields slot, so after each swap it is
    // the other stack.
    return deviceVariables.fields.data;
}

template <class T, class U, int N, int k>
void* CompressedMemoryManager<T, U, N, k>::getHostFieldData() {
    // The host twin is never swapped, so this pointer stays the same for the manager's whole life.
    return hostVariables.fields.data;
}

// Each listed k divides the 48 moving velocities, as the class's static_assert requires: float
// builds use k = 2 to 24, double builds k = 4 to 16.
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 2>;
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 4>;
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 6>;
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 8>;
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 16>;
template class CompressedMemoryManager<float, float4, Pipeline2D::Q, 24>;
template class CompressedMemoryManager<double, double4_32a, Pipeline2D::Q, 4>;
template class CompressedMemoryManager<double, double4_32a, Pipeline2D::Q, 6>;
template class CompressedMemoryManager<double, double4_32a, Pipeline2D::Q, 8>;
template class CompressedMemoryManager<double, double4_32a, Pipeline2D::Q, 16>;
