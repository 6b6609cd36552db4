#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Examples/Examples.h"
#include "Runtime/dispatcher.h"
#include "Runtime/setup_memory.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/interrupt.h"
#include "Utils/NVML/nvmlMonitor.h"

namespace Examples {
namespace detail {

void runCase(const CaseEntry& entry) {
    // Destroyed last: every log of the run reaches its file when the run
    // returns or raises, not only at process exit, and the next run in this
    // process starts as the first did.
    struct EndOfRun {
        bool deviceUsed = false;
        ~EndOfRun() { endRun(deviceUsed); }
    } endOfRun;
    ControlSet set = getInitialSettings(entry.settings_path, entry.config_path,
                                        entry.outputs ? entry.outputs() : std::vector<RunOutput>{});
    endOfRun.deviceUsed = true;  // from the set-up's memory check on
    CommandBuffer& cb = *set.command_buffer;
    std::shared_ptr<spdlog::logger> log = createFolderLogger(*set.settings, "gaussianLog", "PreprocessPipeline.log");
    std::shared_ptr<spdlog::logger> eventLog = createFolderLogger(*set.settings, "eventLog", "Events.log");
    std::shared_ptr<spdlog::logger> runtimeLog = createFolderLogger(*set.settings, "rtLog", "Runtime.log");
    runtimeLog->set_pattern("%v");
    set.log = log;
    set.resource = cb.dev_r;
    // Everything the set-up will allocate is checked before anything is.
    checkSetUpMemory(set, entry.request_buffer);

    // The caller's interruption (Ctrl-C in Python) is checked between the
    // stages of the set-up (and within the long ones); what was built so far
    // is released as the error unwinds, the encoders are finished with the
    // renderer.
    using runtime::throwIfInterrupted;
    throwIfInterrupted();
    std::optional<RequestBuffer> request;
    try {
        if (entry.request_buffer) {
            const dim3 sim = cb.config->dims.sim;
            request.emplace(cb, static_cast<std::uint64_t>(sim.x) * sim.y);
        }
        if (entry.prepare) entry.prepare(set, entry.config_path);

        dispatchIO(set);
        throwIfInterrupted();
        dispatchRenderer(set);
        throwIfInterrupted();
        dispatchSolver(set);
        dispatchPostprocessor(set);
        load_const_conf(set);
        throwIfInterrupted();
        set.solver->initialize_default();
        throwIfInterrupted();
    } catch (const device::AllocationError& e) {
        // An allocation the memory check could not foresee: on the memory log too.
        logAllocationFailure(set, e.what());
        throw;
    }

    nvmlMonitor monitor(cb, 0, std::chrono::milliseconds(200));
    set.postprocessor->bing_graphics_resource(set.renderer->get_graphics_resource());
    Events eventHandle = initializeEvents(cb.config, eventLog, cb);
    runFrames(set, entry.body, eventHandle, &monitor, request ? &*request : nullptr);
}

void runBuiltin(const char* settings, const char* config, CaseEntry entry) {
    std::string s = settings;
    std::string c = config;
    entry.settings_path = s.data();
    entry.config_path = c.data();
    runCase(entry);
}

}  // namespace detail
}  // namespace Examples
