#include "Runtime/setup_memory.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Postprocessing/colormaps.h"
#include "Runtime/multithreading.h"
#include "Simulation/Solver/Solver.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/escape.h"
#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/memory/MemoryManager.h"
#include "Utils/memory/saturating.h"
#include "platform/device_support.h"

namespace {

std::string bytesText(std::uint64_t bytes) {
    return bytes == std::numeric_limits<std::uint64_t>::max() ? std::string("more than 2^64")
                                                              : std::to_string(bytes);
}

// The renderer's buffers for the case's window: the direct back end keeps the
// frame (width x height x 3 bytes) on the host and on the device and a scalar
// plane of floats on the device; the OpenGL back end three colour planes of
// floats and an RGBA float texture. A 1-D run's renderer has none.
struct WindowMemory {
    std::uint64_t frame = 0, host = 0, device = 0;
    bool direct = false;
};
WindowMemory windowMemory(const CommandBuffer& cb, const Config& config) {
    WindowMemory m;
    if (config.type != Solver2D) return m;
    const dim3 window = config.dims.screen;
    const std::uint64_t pixels = saturatingProduct(window.x, window.y);
    m.direct = cb.renderConfig && cb.renderConfig->contextProvider == DIRECT;
    m.frame = saturatingProduct(pixels, 3);
    m.host = m.direct ? m.frame : 0;
    m.device = m.direct ? saturatingSum({m.frame, saturatingProduct(pixels, sizeof(float))})
                        : saturatingProduct(pixels, 3 * sizeof(float) + 4 * sizeof(float));
    return m;
}

// Resident memory reserved for each encoder process a direct 2-D run starts
// (one per raster field). ffmpeg with x264 at the built-in commands' settings
// (ultrafast preset, one thread, yuv420p) measured about 57 MiB plus 21 bytes
// per pixel of the render window: 59 MiB at 640 x 480, 102 MiB at
// 1920 x 1080, 225 MiB at 3840 x 2160. Twice that is reserved; a custom
// encoder (a slower preset, more threads) may need more.
constexpr std::uint64_t kEncoderBaseBytes = std::uint64_t{128} << 20;
constexpr std::uint64_t kEncoderBytesPerPixel = 48;

struct EncoderMemory {
    std::uint64_t count = 0, each = 0, total = 0;
};
EncoderMemory encoderMemory(const WindowMemory& window, const Config& config) {
    EncoderMemory m;
    if (!window.direct) return m;
    m.count = config.fields_to_raster.size();
    m.each = saturatingSum({kEncoderBaseBytes, saturatingProduct(window.frame / 3, kEncoderBytesPerPixel)});
    m.total = saturatingProduct(m.count, m.each);
    return m;
}

// The shortfall of the window's own buffers (empty when they fit).
std::string windowShortfall(std::uint64_t host, std::uint64_t device) {
    std::size_t freeDevice = 0, totalDevice = 0;
    const bool deviceKnown = device::cleared(cudaMemGetInfo(&freeDevice, &totalDevice)) == cudaSuccess;
    const std::uint64_t freeHost = availableHostMemory();
    if (deviceKnown && device > freeDevice) return fmt::format("{} bytes of device memory are free", freeDevice);
    if (freeHost > 0 && host > freeHost) return fmt::format("{} bytes of host memory are available", freeHost);
    return {};
}


// What the rest of the process takes once the set-up has been checked: 64 MiB
// of memory (the encoders' pipes, the HDF5 library's buffers, the loggers,
// the interpreter), and under an address-space limit also the
// address space that each thread the run starts reserves (its stack and its
// allocator arena, 96 MiB): the host device layer's workers (cpu build), the
// simulation thread and the monitor.
struct Margin {
    std::uint64_t bytes;
    bool addressSpace;
};
Margin restOfProcess() {
    constexpr std::uint64_t kMemory = std::uint64_t{64} << 20;
    constexpr std::uint64_t kPerThread = std::uint64_t{96} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {kMemory, false};
    std::uint64_t threads = 2;
#if !defined(SOLVER_BACKEND_CUDA)
    threads += static_cast<std::uint64_t>(device::workerCount());
#endif
    return {kMemory + threads * kPerThread, true};
}

std::string mibText(std::uint64_t bytes) {
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
}

// Writes `message` as an error line to the log `open` returns; a log that
// cannot be opened is passed over (the message still reaches the caller).
template <class Open>
void writeError(Open&& open, const std::string& message) {
    try {
        std::shared_ptr<spdlog::logger> log = open();
        log->error("{}", message);
        log->flush();
    } catch (const std::exception&) {
    }
}

std::shared_ptr<spdlog::logger> memoryLogOf(const SettingsConfig& settings, const Config& config) {
    return config.type == Solver2D ? compressedMemoryLog(settings) : fullLayoutMemoryLog(settings);
}

// A refusal made before the solver exists: on the memory log of the run's
// lattice layout, the solver log and the control set's log.
void logRefusal(ControlSet& set, const Config& config, const std::string& message) {
    const SettingsConfig& settings = *set.settings;
    writeError([&] { return memoryLogOf(settings, config); }, message);
    writeError(
        [&] {
            std::shared_ptr<spdlog::logger> log = spdlog::get("solverLog11");
            return log ? log : createKeyedLogger(settings, "solverLog11", "solver_log");
        },
        message);
    if (set.log) writeError([&] { return set.log; }, message);
}

}  // namespace

void checkWindowMemory(const CommandBuffer& cb, const Config& config) {
    const WindowMemory m = windowMemory(cb, config);
    const std::string shortfall = windowShortfall(m.host, m.device);
    if (shortfall.empty()) return;
    const dim3 window = config.dims.screen;
    const std::string settingsFile = cb.settings ? text::quoted(cb.settings->source_path) : std::string("\"\"");
    throw std::runtime_error(fmt::format(
        "render_window {} x {} (render_window of the case file; runtime.rendering.render_window of settings file {}) "
        "needs {} bytes per frame (width x height x 3), {} bytes of host memory and {} bytes of device memory for "
        "the {} back end, but {}",
        window.x, window.y, settingsFile, bytesText(m.frame), bytesText(m.host), bytesText(m.device),
        m.direct ? "direct" : "OpenGL", shortfall));
}


void logAllocationFailure(ControlSet& control_set, const std::string& message) {
    if (!control_set.settings || !control_set.command_buffer || !control_set.command_buffer->config) return;
    writeError([&] { return memoryLogOf(*control_set.settings, *control_set.command_buffer->config); }, message);
}

void checkSetUpMemory(ControlSet& control_set, bool request_buffer) {
    CommandBuffer& cb = commandBufferOf(control_set, "Set-up memory check");
    const Config& config = caseOf(control_set, "Set-up memory check");
    const SolverMemory solver = solverSetUpMemory(cb);
    const WindowMemory window = windowMemory(cb, config);
    // A window that does not fit on its own is refused by the renderer's
    // dispatch with the window's keys, before the renderer allocates anything.
    if (!windowShortfall(window.host, window.device).empty()) return;
    const std::uint64_t colourTable = config.type == Solver2D ? kColormapSize * sizeof(ImVec4) : 0;
    const std::uint64_t request = request_buffer ? RequestBuffer::kBytes : 0;
    const std::uint64_t device = saturatingSum(
        {solver.latticeDevice, solver.startOfStepCopy, solver.parameterRecord, solver.stateCheck, window.device,
         colourTable});
    const std::uint64_t host = saturatingSum({solver.latticeHost, solver.snapshotHost, window.host, request});
    const EncoderMemory encoders = encoderMemory(window, config);
    const Margin margin = restOfProcess();

    std::size_t freeDevice = 0, totalDevice = 0;
    const bool deviceKnown = device::cleared(cudaMemGetInfo(&freeDevice, &totalDevice)) == cudaSuccess;
    const std::string parts = fmt::format(
        "device buffers {} bytes (lattice {}, start-of-step copy {}, parameter record {}, state check {}, renderer "
        "{}, post-processor colour table {}), host buffers {} bytes (host twins of the lattice {}, snapshot writer {}, "
        "renderer frame {}, field-window request {}), encoder processes {} bytes ({} x {}: {} MiB and {} bytes per "
        "pixel of the render window each), {} bytes kept for the rest of the process{}",
        bytesText(device), bytesText(solver.latticeDevice), solver.startOfStepCopy, solver.parameterRecord,
        solver.stateCheck, bytesText(window.device), colourTable, bytesText(host), bytesText(solver.latticeHost),
        bytesText(solver.snapshotHost), bytesText(window.host), request, bytesText(encoders.total), encoders.count,
        bytesText(encoders.each), kEncoderBaseBytes >> 20, kEncoderBytesPerPixel, margin.bytes,
        margin.addressSpace ? " (with the address space of its threads, under the address-space limit)" : "");
    const dim3 sim = config.dims.sim;
    std::string message;
#if defined(SOLVER_BACKEND_CUDA)
    // The device rounds every allocation up to its granularity (up to 2 MiB
    // each), and the post-processor's limit passes allocate small buffers
    // each frame: a margin on the device as well.
    constexpr std::uint64_t kDeviceMargin = std::uint64_t{64} << 20;
    const std::uint64_t deviceNeed = saturatingSum({device, kDeviceMargin});
    const std::uint64_t availableHost = availableHostMemory();
    const std::uint64_t hostNeed = saturatingSum({host, encoders.total, margin.bytes});
    if (deviceKnown && deviceNeed > freeDevice)
        message = fmt::format("The {} x {} lattice does not fit the device memory: its buffers need {} bytes ({}), {} "
                              "bytes ({}) are free; {}; {} bytes kept on the device for allocation rounding and the "
                              "post-processor's per-frame buffers",
                              sim.x, sim.y, bytesText(deviceNeed), mibText(deviceNeed), freeDevice,
                              mibText(freeDevice), parts, kDeviceMargin);
    else if (availableHost > 0 && hostNeed > availableHost)
        message = fmt::format("The {} x {} lattice does not fit the host memory: its host buffers need {} bytes ({}), "
                              "{} bytes ({}) are available; {}",
                              sim.x, sim.y, bytesText(hostNeed), mibText(hostNeed), availableHost,
                              mibText(availableHost), parts);
#else
    const std::uint64_t need = saturatingSum({device, host, encoders.total, margin.bytes});
    if (deviceKnown && need > freeDevice)
        message = fmt::format("The {} x {} lattice does not fit the device memory: its buffers need {} bytes ({}), {} "
                              "bytes ({}) are free; {}; this build takes host and device buffers from the same memory",
                              sim.x, sim.y, bytesText(need), mibText(need), freeDevice, mibText(freeDevice), parts);
#endif
    if (message.empty()) return;
    logRefusal(control_set, config, message);
    throw std::runtime_error(message);
}
