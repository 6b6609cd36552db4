/*
 * Reads the rendering and encoding keys of the settings file into RenderConfig and compares a 2-D
 * case's render window with them. The constructor does all its reading inside
 * config_detail::refusing, then fills cmd, prints it and derives the launch configuration.
 * checkRenderWindows needs both a loaded Config and a RenderConfig.
 */
#include "Rendering/config.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/option_maps.h"
#include "Utils/Configuration/output_checks.h"
#include "Utils/Configuration/yaml_keys.h"
#include "Utils/LaunchConfig.h"

RenderConfig::RenderConfig(std::string path) {
    const config_detail::ValueChecks check("Settings", path);
    config_detail::EncoderCommand encoder;
    config_detail::refusing(nullptr, [&] {
        const YAML::Node root = config_detail::loadYamlFile(check);
        const config_detail::Keys keys(check, root);
        encoder = config_detail::readEncoderCommand(keys);
        // The window takes its size from the encoder command's width and height, with a depth of
        // 1.
        window_size = dim3(encoder.width, encoder.height, 1);
        contextProvider = renderer_map[keys.required<std::string>("runtime.rendering.renderer")];
        compute_shader_path = keys.path("runtime.rendering.compute_shader", true);
        vertex_shader_path = keys.path("runtime.rendering.vertex_shader", true);
        fragment_shader_path = keys.path("runtime.rendering.fragment_shader", true);
        encoding = keys.required<bool>("runtime.encoding.enabled");
        params = encoder.args;
        N_FRAMES = keys.required<std::int32_t>("runtime.encoding.N_FRAMES");
        // Zero is accepted, and then the render loop's k < N_FRAMES test stops it before it draws
        // any frame.
        if (N_FRAMES < 0) check.bad("runtime.encoding.N_FRAMES", N_FRAMES, "must not be negative");
    });

    // formatted.size() must stay below kCommandCapacity so that the terminator written next still
    // fits in cmd.
    encoder.formatted.copy(cmd, encoder.formatted.size());
    cmd[encoder.formatted.size()] = '\0';

    std::cout << cmd << std::endl;
    renderConfig = getLaunchConfig(window_size, dim3(16, 16, 1));
}

void checkRenderWindows(const Config& config, const RenderConfig& render, const std::string& settings_path,
                        const std::string& case_path) {
    if (config.type != Solver2D) return;
    const dim3 a = config.dims.screen;
    const dim3 b = render.window_size;
    // Only x and y are compared. A case window of 512 x 256 against settings of 512 x 512 throws.
    if (a.x != b.x || a.y != b.y) {
        throw std::runtime_error(fmt::format(
            "Render windows differ: case file {} render_window is {} x {}, settings file {} "
            "runtime.rendering.render_window is {} x {}; a 2-D run draws and encodes one frame size, so they must be equal",
            config_detail::quotedText(case_path), a.x, a.y, config_detail::quotedText(settings_path), b.x, b.y));
    }
}
