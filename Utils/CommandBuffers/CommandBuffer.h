// The shared state of one run: configuration objects, the device pointer
// record, the frame hand-over flags between the simulation thread and the
// render loop, stop flags, solver time, display selection, colour limits,
// static probes and the field-window transfer slot.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utils/ProbeUtilities/StaticProbe.h"
#include "Utils/solver_typedefs.h"

class Config;
class SettingsConfig;
class RenderConfig;
struct ProbeConfig;  // probe lists of the interactive tools; never created by a run

// The field-window transfer slot.
struct Request {
    std::uint64_t address = 0;  // first element of the window within the field plane
    std::uint64_t size = 0;     // elements to copy
    std::uint64_t length = 0;   // elements the buffer holds
    Buffer<void> buffer;        // host memory that receives the copy
};

// The first device error of a run: the stage that found it and the runtime's
// error code. Recorded by whichever thread finds it (the simulation thread's
// step checks, the post-processor on the caller's thread); later errors keep
// the first. Read after the simulation thread has been joined.
class DeviceErrorRecord {
public:
    void record(const char* stage, cudaError_t error) noexcept {
        int expected = cudaSuccess;
        if (error != cudaSuccess && code_.compare_exchange_strong(expected, error)) stage_ = stage;
    }
    bool recorded() const noexcept { return code_.load() != cudaSuccess; }
    cudaError_t code() const noexcept { return static_cast<cudaError_t>(code_.load()); }
    const char* stage() const noexcept { return stage_; }

private:
    std::atomic<int> code_{cudaSuccess};
    const char* stage_ = "";  // a string literal
};

struct PCIBuffer {
    Buffer<float> data;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

class CommandBuffer {
public:
    bool execute = false;
    bool kernel_debug = false;
    std::shared_ptr<Config> config;
    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<spdlog::logger> log;
    RenderConfig* renderConfig = nullptr;  // not owning
    ProbeConfig* probes = nullptr;
    Vec2<double> screen_limits{0.0, 0.0};
    double solverTime = 0.0;  // microseconds
    double triggerTime = 0.0;
    std::int64_t runs_per_frame = 1;
    std::int64_t step_id = 0;
    bool dump1 = false;
    bool dump2 = false;
    bool dump3 = false;
    bool DEBUG_SYMBOLS = false;
    std::atomic<std::int32_t> sim_frame_ready{-1};
    std::atomic<std::int32_t> ui_frame_ready{-1};
    std::atomic<bool> sim_running{true};
    std::atomic<std::int32_t> sim_step_count{0};
    std::atomic<bool> end{false};
    std::atomic<bool> autoset{false};
    std::atomic<bool> SI_units{false};
    std::atomic<std::int32_t> selected_field{0};
    std::atomic<bool> verbose_output{false};
    std::atomic<bool> update_request{false};
    std::atomic<bool> exit_render_loop{false};
    std::atomic<double> runtime{0.0};  // wall time of the last frame (ms)
    std::mutex control_mutex;
    std::string boundary_file = "../Cases/packed_array3.txt";
    std::string boundary_normals = "../Cases/normals3.txt";
    std::string settings_path;
    std::vector<StaticProbe> static_probes;
    bool mode = false;
    Request request;
    Buffer<double4_32a> buffer_float4_32a;
    void* variables = nullptr;  // device address of the controller's device pointer record
    PCIBuffer pcibuffer;
    float* dev_r = nullptr;            // scalar plane, one float per screen pixel
    std::uint8_t* texture = nullptr;   // device RGB frame of the direct back end
    std::vector<std::int32_t> fields_to_rasterize;
    std::vector<std::int32_t> output_paths;
    std::int32_t selected_encoder = 0;
    // An exception that ended the simulation thread; read after the join.
    std::exception_ptr simulation_error;
    // The first device error that raised `end`; the run reports it after its teardown.
    DeviceErrorRecord device_error;

    CommandBuffer() = default;
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;
    CommandBuffer(CommandBuffer&&) = delete;
    CommandBuffer& operator=(CommandBuffer&&) = delete;
};

// Reports a device error that ends the run: records it with its stage (the
// first one is kept), raises `end` and prints "Cuda Error detected : " with
// the runtime's error string on a console line of its own.
void reportDeviceError(CommandBuffer& cb, const char* stage, cudaError_t error);

// The solver time is written by the solver on the simulation thread during a
// frame and read by the renderer's overlay on the caller's thread: both sides
// access it atomically.
inline void storeSolverTime(CommandBuffer& cb, double microseconds) {
    std::atomic_ref<double>(cb.solverTime).store(microseconds, std::memory_order_relaxed);
}
inline double loadSolverTime(CommandBuffer& cb) {
    return std::atomic_ref<double>(cb.solverTime).load(std::memory_order_relaxed);
}
