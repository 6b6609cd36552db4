// The control set of a run and its start-up: the record that owns everything
// one run needs, the start-up loader that fills it from the two YAML files,
// and the copy of the case's scalars into the GPU's constant memory.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rendering/Postprocessing/PostprocessorBase.h"
#include "Rendering/Renderer/RendererBase.h"
#include "Rendering/config.h"
#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Solver/SolverBase.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"


// The interactive provider: called once per pass of the render loop. The
// headless provider, the only one this module builds, does nothing.
class InteractiveRendererBase {
public:
    InteractiveRendererBase() = default;
    virtual ~InteractiveRendererBase() = default;
    virtual void render() {}
};

struct ControlSet {
    // The render configuration the command buffer points to. Declared first so
    // that it is destroyed last, after the renderer whose back end reads it.
    std::unique_ptr<RenderConfig> render_config;
    std::shared_ptr<CommandBuffer> command_buffer;
    std::shared_ptr<SettingsConfig> settings;
    std::unique_ptr<SolverBase> solver;  // moved into the simulation thread when it starts
    std::unique_ptr<PostprocessorBase> postprocessor;
    std::unique_ptr<InteractiveRendererBase> rend;
    std::unique_ptr<RendererBase> renderer;
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<spdlog::logger> runtime_log;  // not used by a run
    float* resource = nullptr;                     // handed to the post-processor factory
    char* GUI_name = nullptr;
    char* SCREEN_name = nullptr;

    ControlSet() = default;
    ControlSet(ControlSet&&) = default;
    ControlSet& operator=(ControlSet&&) = default;
    ControlSet(const ControlSet&) = delete;
    ControlSet& operator=(const ControlSet&) = delete;
    // The post-processor draws into the renderer's buffers: it goes first;
    // the other members follow in reverse order of declaration.
    ~ControlSet() { postprocessor.reset(); }
};

// The command buffer of a dispatched control set and its case: a set without
// them is a fault of the caller, named by `stage`.
inline CommandBuffer& commandBufferOf(ControlSet& set, const char* stage) {
    if (!set.command_buffer || !set.command_buffer->settings)
        throw std::runtime_error(std::string(stage) + ": the control set holds no command buffer with settings");
    return *set.command_buffer;
}

inline const Config& caseOf(ControlSet& set, const char* stage) {
    CommandBuffer& cb = commandBufferOf(set, stage);
    if (!cb.config) throw std::runtime_error(std::string(stage) + ": the command buffer holds no case");
    return *cb.config;
}

// Creates the command buffer and the start-up logger "rl" ("Runtime.log" in
// the working directory), loads the settings and case files and the render
// configuration, and copies the run flags into the command buffer. Loader
// errors pass through unchanged; a 2-D case whose render window differs from
// the settings' is refused. The log files are opened only once the case
// loader has checked every file the run writes (with `other_outputs`)
// against the files it reads; a refused run's start-up lines reach their
// logs, but never a file the run reads.
ControlSet getInitialSettings(char* settings_path, char* config_path,
                              const std::vector<RunOutput>& other_outputs = {});
// The same without a case file; its logger "runtimeLOG" writes "Runtime.log"
// in the working directory. No run calls it.
ControlSet getInitialSettings(char* settings_path);

// The nine case scalars the kernels read from constant memory.
ModelStartupConstants caseConstants(const Config& config);

// Copies the nine case scalars into the GPU's constant memory. Throws
// std::runtime_error naming the CUDA error when a copy fails.
void load_const_conf(ControlSet& control_set);

// Leaves the process as a run found it, so that the next run in it starts as
// in a fresh process: writes out and drops the run's loggers (their names can
// be registered again, their files are truncated again) and forgets the probe
// files already reported; after a run that used the device (`deviceUsed`),
// also clears the calling thread's last device error, resets the device after
// an error that sticks to it, and puts the case scalars in constant memory
// back to their initial values (after a run that failed at load the device is
// left alone). Called at the end of every run, however it
// ends, once everything the run built is released.
void endRun(bool deviceUsed) noexcept;
