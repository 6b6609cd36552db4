#include "Runtime/multithreading.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Console/console.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/NVML/nvmlMonitor.h"
#include "Utils/run_limits.h"

namespace {

using Clock = std::chrono::system_clock;

std::int64_t elapsedMs(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
std::int64_t elapsedUs(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
}

enum class Exit {
    RenderLoop,  // exit_render_loop seen while waiting for the acknowledgement
    EndFlag,     // end seen after the acknowledgement
    NotRunning,  // sim_running cleared before a frame
};

// Cell updates of one frame per wall millisecond, in millions per second.
double latticeUpdateRate(const CommandBuffer& cb, std::int64_t frameMs) {
    const dim3 sim = cb.config->dims.sim;
    const std::int64_t updates = cb.runs_per_frame * static_cast<std::int64_t>(sim.x) * static_cast<std::int64_t>(sim.y);
    return static_cast<double>(updates) / (1e-7 + static_cast<double>(frameMs)) * 0.001;
}

// The frame loop shared by both bodies; `slow` selects simulationThreadSlow's
// output and request refresh.
Exit frameLoop(CommandBuffer& cb, std::unique_ptr<SolverBase>& solver, Events& events, bool slow,
               Clock::time_point threadStart) {
    runtime_detail::Backoff backoff;
    for (;;) {
        if (!cb.sim_running.load(std::memory_order_relaxed)) return Exit::NotRunning;
        cb.sim_frame_ready.store(-1, std::memory_order_release);
        const Clock::time_point frameStart = Clock::now();
        if (cb.config->dynamicWeights)
            solver->update3();
        else
            solver->update2();
        events.process(solver);
        const std::int32_t step = cb.sim_step_count.fetch_add(1, std::memory_order_relaxed) + 1;
        // Withdraw the previous acknowledgement before the frame is published:
        // an acknowledgement of this frame can then never be overwritten.
        cb.ui_frame_ready.store(-1, std::memory_order_release);
        cb.sim_frame_ready.store(step, std::memory_order_release);
        const Clock::time_point frameEnd = Clock::now();
        const std::int64_t frameMs = elapsedMs(frameStart, frameEnd);
        cb.runtime.store(static_cast<double>(frameMs), std::memory_order_release);

        const bool verbose = cb.verbose_output.load();
        if (slow && cb.update_request.load(std::memory_order_relaxed)) solver->updateRequest();
        if (verbose || slow) {
            const double time = solver->getSolverTime();
            const auto line = console::lockLine();
            if (verbose) {
                std::cout << std::fixed << std::setprecision(2) << " | Frame: " << std::setw(6) << step
                          << " | Solver Time " << std::setw(10) << time << " us";
                if (!slow) {
                    const float upTime =
                        static_cast<float>(elapsedMs(threadStart, frameEnd)) * 0.001f / 60.0f;
                    std::cout << " | Up time " << std::setw(8) << upTime << " min |" << " | MLUP ";
                } else {
                    std::cout << " | MLP ";
                }
                std::cout << std::setw(8) << latticeUpdateRate(cb, frameMs) << "|" << std::endl;
            }
            // Kept: the run's progress line; scripts (the Python tests too) read the solver time from it.
            std::cout << "time " << time << std::endl;
        }

        backoff.reset();
        while (cb.ui_frame_ready.load(std::memory_order_acquire) != 1) {
            if (cb.exit_render_loop.load(std::memory_order_acquire)) return Exit::RenderLoop;
            backoff.pause();
        }
        if (cb.end.load(std::memory_order_relaxed)) return Exit::EndFlag;
    }
}

// What every body does when an error ends it: keep the error for the case
// entry and stop both loops.
void stopOnError(CommandBuffer& cb) {
    cb.simulation_error = std::current_exception();
    cb.end.store(true);
    cb.exit_render_loop.store(true, std::memory_order_release);
}

void printElapsed(Clock::time_point threadStart, bool eof) {
    const auto line = console::lockLine();
    std::cout << elapsedUs(threadStart) << std::endl;
    if (eof) std::cout << "EOF" << std::flush;
}

}  // namespace

void simulationThread(CommandBuffer* cb, std::unique_ptr<SolverBase> solver, Events* eventHandle) {
    const Clock::time_point threadStart = Clock::now();
    std::shared_ptr<spdlog::logger> log;
    try {
        log = createFolderLogger(*cb->settings, "simlog", "Simulation.log");
        switch (frameLoop(*cb, solver, *eventHandle, false, threadStart)) {
            case Exit::RenderLoop:
                log->info("Simulation exited because of exit - render loop signal");
                log->flush();
                printElapsed(threadStart, false);
                break;
            case Exit::EndFlag:
                log->info("Simulation exited because of CMD EOF  signal");
                log->flush();
                printElapsed(threadStart, true);
                break;
            case Exit::NotRunning:
                printElapsed(threadStart, true);
                break;
        }
    } catch (const std::exception& e) {
        stopOnError(*cb);
        if (log) {
            log->error("Simulation stopped by an error: {}", text::escaped(e.what()));
            log->flush();
        }
    } catch (...) {
        stopOnError(*cb);
    }
    solver.reset();
}

void simulationThreadSlow(CommandBuffer* cb, std::unique_ptr<SolverBase> solver, Events* eventHandle) {
    try {
        frameLoop(*cb, solver, *eventHandle, true, Clock::now());
    } catch (...) {
        stopOnError(*cb);
    }
    solver.reset();
}

// ---------------------------------------------------------------------------
// Render loop.

namespace runtime_detail {

void Backoff::pause() {
    constexpr int kSpins = 64;
    if (rounds_ < kSpins) {
        ++rounds_;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        return;
    }
    // 50 us, doubling up to 1 ms.
    const int doublings = std::min(rounds_ - kSpins, 5);
    if (rounds_ < kSpins + 5) ++rounds_;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(50 << doublings, 1000)));
}

}  // namespace runtime_detail

namespace {

void storeStopFlags(CommandBuffer& cb) {
    cb.sim_running.store(false, std::memory_order_relaxed);
    cb.end.store(true, std::memory_order_relaxed);
    cb.exit_render_loop.store(true, std::memory_order_relaxed);
}

void checkRenderParts(const ControlSet& set) {
    if (!set.renderer || !set.postprocessor || !set.rend)
        throw std::logic_error("The render loop needs a renderer, a post-processor and an interactive provider");
}

// Post-processes and renders raster field `i` into its encoder.
void drawRasterField(ControlSet& set, CommandBuffer& cb, std::int32_t i, const FieldRasterConfig& field,
                     bool initial) {
    cb.selected_encoder = i;
    cb.selected_field.store(field.id, std::memory_order_release);
    cb.screen_limits = Vec2<double>{static_cast<double>(field.min), static_cast<double>(field.max)};
    cb.autoset.store(field.autoset);
    if (initial)
        set.postprocessor->postprocessInitial(&cb);
    else
        set.postprocessor->postprocess(&cb);
    set.renderer->render();
}

// One consumed frame: every raster field in direct mode, else one pass.
void consumeFrame(ControlSet& set, CommandBuffer& cb, const Config& config, bool direct) {
    if (!direct) {
        set.postprocessor->postprocess(&cb);
        set.renderer->render();
        return;
    }
    const std::vector<FieldRasterConfig>& fields = config.fields_to_raster;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(fields.size()); ++i) {
        drawRasterField(set, cb, i, fields[static_cast<std::size_t>(i)], false);
        const float eta = runtime_detail::etaSeconds(cb.runtime.load(std::memory_order_relaxed), config.exit_step,
                                                     cb.solverTime, config.params.dt, cb.runs_per_frame);
        const auto line = console::lockLine();
        // Kept: the direct mode's progress line per rasterised field; scripts (the Python tests too) read it.
        std::cout << "ETA: " << runtime_detail::etaMinutes(eta) << " min " << std::endl;
    }
}

void renderFrames(ControlSet& set, CommandBuffer& cb) {
    const Config& config = *cb.config;
    const bool direct = set.settings->contextProvider == DIRECT;
    std::int32_t k = 0;
    std::int32_t consumed = -1;  // number of the last frame consumed
    runtime_detail::Backoff backoff;
    while (k < cb.renderConfig->N_FRAMES) {
        // The caller's interruption (Ctrl-C in Python) ends the run like an error.
        runtime::throwIfInterrupted();
        const std::int32_t ready = cb.sim_frame_ready.load(std::memory_order_acquire);
        if (ready != -1 && ready != consumed) {
            consumed = ready;
            consumeFrame(set, cb, config, direct);
            ++k;
            if (cb.end.load(std::memory_order_acquire)) break;
            cb.ui_frame_ready.store(1, std::memory_order_release);
            cb.update_request.store(true, std::memory_order_release);
            backoff.reset();
        } else {
            backoff.pause();
        }
        set.rend->render();
        if (cb.exit_render_loop.load(std::memory_order_acquire)) break;
    }
}

}  // namespace

void renderInitialFrame(ControlSet& control_set) {
    CommandBuffer& cb = *control_set.command_buffer;
    const std::vector<FieldRasterConfig>& fields = cb.config->fields_to_raster;
    if (control_set.settings->contextProvider != DIRECT || fields.empty()) {
        control_set.renderer->render();
        return;
    }
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(fields.size()); ++i)
        drawRasterField(control_set, cb, i, fields[static_cast<std::size_t>(i)], true);
}

void renderLoop(ControlSet& control_set) {
    CommandBuffer& cb = *control_set.command_buffer;
    try {
        renderFrames(control_set, cb);
    } catch (...) {
        storeStopFlags(cb);
        throw;
    }
    storeStopFlags(cb);
}

// ---------------------------------------------------------------------------
// Request buffer and the run's threads.

RequestBuffer::RequestBuffer(CommandBuffer& cb, std::uint64_t cells) : cb_(cb) {
    void* memory = std::malloc(kBytes);
    if (!memory)
        throw device::AllocationError(
            fmt::format("Allocating the field-window request buffer ({} bytes of host memory) failed", kBytes));
    const std::uint64_t window = std::min(kWindow, cells);
    cb.request.address = 0;
    cb.request.buffer.data = memory;
    cb.request.buffer.size = kBytes;
    cb.request.buffer.type = HostGeneric;
    cb.request.size = window;
    cb.request.length = window;
}

void RequestBuffer::release() {
    if (!cb_.request.buffer.data) return;
    std::free(cb_.request.buffer.data);
    cb_.request.buffer.data = nullptr;
    cb_.request.buffer.size = 0;
    cb_.request.size = 0;
    cb_.request.length = 0;
}

namespace {

// How a run came to its end when neither a finish event nor an error ended it.
std::string runEnding(CommandBuffer& cb) {
    const bool oneD = cb.config->type == Solver1D;
    if (oneD && loadSolverTime(cb) > run_limits::kTimeLimit1D)
        return fmt::format("at the time limit of a 1-D run (the first step past {} us)", run_limits::kTimeLimit1D);
    std::string ending = fmt::format("after runtime.encoding.N_FRAMES = {} frames", cb.renderConfig->N_FRAMES);
    if (!cb.execute)
        ending += ", which took no step (commands.execute = false)";
    else if (!oneD && cb.runs_per_frame <= 0)
        ending += fmt::format(", which took no step (commands.runs_per_frame = {})", cb.runs_per_frame);
    return ending;
}

}  // namespace

void runFrames(ControlSet& control_set, SimulationBody body, Events& events, nvmlMonitor* monitor,
               RequestBuffer* request) {
    CommandBuffer* cb = control_set.command_buffer.get();
    std::exception_ptr error;
    bool simulated = false;  // the simulation thread started
    try {
        checkRenderParts(control_set);
        // Before the simulation thread starts: the initial state is read
        // while nothing writes it.
        renderInitialFrame(control_set);
        runtime::throwIfInterrupted();
        std::thread simThread(body, cb, std::move(control_set.solver), &events);
        simulated = true;
        try {
            renderLoop(control_set);
        } catch (...) {
            error = std::current_exception();
        }
        simThread.join();
    } catch (...) {
        if (!error) error = std::current_exception();
        storeStopFlags(*cb);
    }
    // What ended the run comes before what the teardown may add: the
    // simulation thread's error (joined above), then a recorded device error,
    // which ends the run through `end` and is raised after the teardown so
    // that the caller cannot take the run for a good one.
    if (!error) error = cb->simulation_error;
    if (!error && cb->device_error.recorded()) {
        const cudaError_t code = cb->device_error.code();
        error = std::make_exception_ptr(std::runtime_error(fmt::format(
            "A device error in {} ended the run: {} ({})", cb->device_error.stage(), cudaGetErrorString(code),
            cudaGetErrorName(code))));
    }
    // Teardown, whatever ended the run; the first error is the one reported.
    auto keepFirst = [&](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    };
    // A run that ended as its settings and case say names the snapshots it
    // did not reach; after an error or an interruption that ended it, the
    // error says why the rest is missing.
    if (!error && cb->config && cb->renderConfig)
        keepFirst([&] { events.reportUnreached(loadSolverTime(*cb), runEnding(*cb)); });
    if (monitor) keepFirst([&] { monitor->stop(); });
    // A run that failed leaves an earlier video of a name in place; so does
    // one interrupted in its set-up, whose video holds the initial frame
    // only. A run its caller interrupted once it simulated is not a failure:
    // its video is finished and kept.
    bool failed = false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const runtime::RunInterrupted&) {
            failed = !simulated;
        } catch (...) {
            failed = true;
        }
    }
    if (control_set.renderer && control_set.renderer->renderer)
        keepFirst([&] {
            if (failed)
                control_set.renderer->renderer->finalizeFailedRun();
            else
                control_set.renderer->renderer->finalize();
        });
    if (request) request->release();
    if (error) std::rethrow_exception(error);
}
