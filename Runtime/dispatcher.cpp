/*
 * Fills a ControlSet's interactive provider, renderer, solver and post-processor from its settings
 * and case. Each step first gets the command buffer or case through commandBufferOf or caseOf,
 * which throw when it is missing, and prints a progress text. On failure it logs the escaped
 * cause, flushes the log and throws std::runtime_error. The renderer and post-processor follow
 * config.type; a type that is neither Solver1D nor Solver2D leaves that member empty.
 */
#include "Runtime/dispatcher.h"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Postprocessing/colormaps.h"
#include "Rendering/Renderer/Renderer.h"
#include "Runtime/multithreading.h"
#include "Runtime/setup_memory.h"
#include "Simulation/Solver/Solver.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/escape.h"
#include "platform/device_support.h"

void dispatchSelectorIO(ControlSet& control_set) {
    CommandBuffer& cb = commandBufferOf(control_set, "Dispatching UI provider");
    spdlog::logger& log = *control_set.log;
    log.info("Dispatching UI provider / renderer");
    std::cout << "Dispatching UI provider / renderer...." << std::flush;
    // A windowed provider is refused here, so only EGL and DIRECT get past this point, and both
    // are headless.
    if (cb.settings->contextProvider == GLFW) {
        log.info("Defined Context is GLFW");
        const std::string cause = fmt::format(
            "Chosen render provider is GLFW, but the binary is compiled for a headless use. Change this in the "
            "settings. (runtime.rendering.renderer in settings file {}: \"egl\" or \"direct\"; a string that is not "
            "listed selects GLFW)",
            text::quoted(cb.settings->source_path));
        log.error("{}", cause);
        // Flushed so that the log holds the cause before the exception leaves.
        log.flush();
        throw std::runtime_error("Incorrect render provider selected. Check Runtime.log: " + cause);
    }
    if (cb.settings->contextProvider == EGL)
        log.info("Defined Context is EGL / Headless OpenGL: frames are drawn off screen, no video file is written");
    else
        log.info("Defined Context is DIRECT / Headless with ffmpeg");
    try {
        // The provider's render() does nothing, but the render loop still refuses a set whose rend
        // is empty.
        control_set.rend = std::make_unique<InteractiveRendererBase>();
    } catch (const std::exception& e) {
        const std::string cause = text::escaped(e.what());
        log.error("Dispatching failed with : {}", cause);
        log.flush();
        throw std::runtime_error("Dispatching UI failed: " + cause);
    }
    std::cout << "Done!" << std::endl;
}

void dispatchIO(ControlSet& control_set) {
    dispatchSelectorIO(control_set);
    // A windowed provider would be driven here until a case is loaded; start-up
    // has always loaded one, and without it nothing would ever set it.
    if (!control_set.command_buffer->config)
        throw std::runtime_error("Dispatching UI provider: the command buffer holds no case");
}

void dispatchRenderer(ControlSet& control_set) {
    const Config& config = caseOf(control_set, "Dispatching Renderer");
    std::cout << "Dispatching Renderer...." << std::flush;
    try {
        if (config.type == Solver1D) {
            control_set.renderer = std::make_unique<RendererBase>();
        } else if (config.type == Solver2D) {
            // Checked before the renderer is built, so a refusal leaves control_set.renderer
            // empty.
            checkWindowMemory(*control_set.command_buffer, config);
            control_set.renderer = std::make_unique<Renderer>(config.dims.screen, "main", "etc",
                                                              control_set.command_buffer.get(), control_set.log);
        }
    } catch (const std::exception& e) {
        // The renderer logs its own stages; the cause of every failure is logged here too.
        const std::string cause = text::escaped(e.what());
        // A set without a logger still gets the exception.
        if (control_set.log) {
            control_set.log->error("Dispatching the renderer failed: {}", cause);
            control_set.log->flush();
        }
        // An allocation failure is thrown again as device::AllocationError, so a caller can still
        // tell it apart from other failures.
        if (dynamic_cast<const device::AllocationError*>(&e))
            throw device::AllocationError("Dispatching failed: " + cause);
        throw std::runtime_error("Dispatching failed: " + cause);
    }
    std::cout << "Done!" << std::endl;
}

void dispatchSolver(ControlSet& control_set) {
    CommandBuffer& cb = commandBufferOf(control_set, "Dispatching Solver");
    // Uses the three-argument dispatchPrecision overload, which is passed the solver slot and the
    // logger.
    dispatchPrecision(cb, control_set.solver, control_set.log);
}

// Forwards to the one-argument dispatchPrecision, the post-processor factory.
void dispatchPostprocessor(ControlSet& control_set) { dispatchPrecision(control_set); }

void dispatchPrecision(ControlSet& control_set) {
    const Config& config = caseOf(control_set, "Dispatching Postprocessor");
    const SettingsConfig& settings = *control_set.settings;
    const precisionMode compute = settings.precision_modes[ComputeType];
    const precisionMode storage = settings.precision_modes[DRAMType];
    std::cout << "Dispatching Postprocessor...." << std::flush;
    // A 1-D case gets the base PostprocessorBase and prints no Done! text.
    if (config.type == Solver1D) {
        control_set.postprocessor = std::make_unique<PostprocessorBase>();
        return;
    }
    if (config.type != Solver2D) return;
    // Only two pairs build a post-processor: float_64 compute with double64_4_32a storage, or
    // float_32 with float32_4. Any other pair, such as float_64 with float32_4, leaves
    // postprocessor empty, and the render loop's checkRenderParts later refuses the set.
    if (compute == float_64 && storage == double64_4_32a) {
        control_set.postprocessor = std::make_unique<Postprocessor<double, double4_32a>>(
            colormaps[2], control_set.resource, config.dims, kColormapSize);
        std::cout << "Done!" << std::endl;
    } else if (compute == float_32 && storage == float32_4) {
        control_set.postprocessor =
            std::make_unique<Postprocessor<float, float4>>(colormaps[2], control_set.resource, config.dims, kColormapSize);
        std::cout << "Done!" << std::endl;
    }
}
