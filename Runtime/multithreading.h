// The two halves of a running case: the simulation thread, which advances
// the solver frame by frame and publishes each frame, and the render loop on
// the caller's thread, which post-processes, renders and acknowledges each
// published frame; and the part of a case entry that runs them and tears down.
//
// Frame handshake (command buffer atomics):
//   simulation thread: sim_frame_ready = -1; update; events; count;
//                      ui_frame_ready = -1; sim_frame_ready = n (release);
//                      wait for ui_frame_ready == 1 (acquire) or exit_render_loop.
//   render loop:       consumes n = sim_frame_ready (acquire) when n != -1 and n
//                      differs from the last frame it consumed; unless `end` is
//                      set it then stores ui_frame_ready = 1 (release).
// The previous acknowledgement is withdrawn before the next frame is
// published, so none is lost, and each frame is rendered exactly once, never
// while the next one is computed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "Runtime/ControlSet.h"
#include "Utils/Console/eta.h"  // runtime_detail::etaSeconds, the remaining-time estimate
#include "Utils/eventHandler/Events.h"

class nvmlMonitor;

// Thread bodies. Neither lets an exception out: an error is kept in the
// command buffer's `simulation_error`, `end` and `exit_render_loop` are set,
// and the thread returns (the solver is destroyed on this thread either way).
void simulationThread(CommandBuffer* cb, std::unique_ptr<SolverBase> solver, Events* eventHandle);
void simulationThreadSlow(CommandBuffer* cb, std::unique_ptr<SolverBase> solver, Events* eventHandle);

using SimulationBody = void (*)(CommandBuffer*, std::unique_ptr<SolverBase>, Events*);

// The initial render, before any frame is computed: in direct mode every
// raster field of the initial state, post-processed with its own field id,
// colour limits and autoset, into its own encoder (so every video starts with
// the same frame); otherwise one render. runFrames calls it before it starts
// the simulation thread, once it has checked that the control set holds a
// renderer, a post-processor and an interactive provider.
void renderInitialFrame(ControlSet& control_set);

// The caller's half, after the initial render. An exception from the
// post-processor, the renderer or the interactive provider, or the caller's
// interruption (runtime::RunInterrupted, checked once per pass), sets the
// three stop flags before it leaves. It needs the same parts of the control
// set as renderInitialFrame.
void renderLoop(ControlSet& control_set);

// Host memory of the field-window request: min(10000, cells) elements, owned
// here and released once (with free, as allocated).
class RequestBuffer {
public:
    static constexpr std::uint64_t kWindow = 10000;
    // Room for kWindow elements of the widest plane vector (double4_32a, 32
    // bytes): four times what the window of stored values (at most 8 bytes
    // each) needs.
    static constexpr std::uint64_t kBytes = kWindow * sizeof(double4_32a);
    static_assert(kBytes == 320000);

    RequestBuffer(CommandBuffer& cb, std::uint64_t cells);
    ~RequestBuffer() { release(); }
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;
    void release();

private:
    CommandBuffer& cb_;
};

// Renders the initial frame, starts `body` on a new thread with the control
// set's solver and the event list, runs the render loop on this thread, then on every path joins the
// thread, stops the monitor, finalises the renderer's back end (2-D runs),
// and releases the request buffer. Rethrows the render loop's exception, else
// the simulation thread's, else throws std::runtime_error naming the first
// device error recorded in the command buffer (stage and runtime text);
// otherwise returns when the run has ended.
void runFrames(ControlSet& control_set, SimulationBody body, Events& events, nvmlMonitor* monitor,
               RequestBuffer* request);

namespace runtime_detail {

// Waits that may last a frame: a short spin, then sleeps that grow to 1 ms, so
// a waiting thread does not take a core from the solver's workers.
class Backoff {
public:
    void pause();
    void reset() { rounds_ = 0; }

private:
    int rounds_ = 0;
};

}  // namespace runtime_detail
