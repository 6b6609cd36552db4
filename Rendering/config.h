// The rendering and encoding part of the settings file: output window,
// renderer back end, shader files, encoder command and frame budget.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Utils/Files/encoder_names.h"
#include "Utils/solver_typedefs.h"

class Config;

inline std::map<std::string, renderProvider> renderer_map1 = {
    {"GLFW", GLFW},
    {"glfw", GLFW},
    {"EGL", EGL},
    {"egl", EGL},
};

class RenderConfig {
public:
    static constexpr std::size_t kCommandCapacity = files::kEncoderCommandCapacity;  // including the terminator

    LaunchConfig renderConfig;
    dim3 window_size{1, 1, 1};
    renderProvider contextProvider = GLFW;
    std::string compute_shader_path;
    std::string vertex_shader_path;
    std::string fragment_shader_path;
    bool encoding = false;
    std::string params;  // encoder command template
    std::int32_t N_FRAMES = 0;
    char cmd[kCommandCapacity] = {};  // formatted encoder command, NUL-terminated

    // Reads `runtime` -> `rendering` and `runtime` -> `encoding` of the settings
    // file at `path` and prints the encoder command. Every failure names the
    // settings file and the key: a file that is not a regular file or does not
    // parse, a missing key or one that does not convert (as the parser's
    // exception type), a window smaller than 1 by 1, a negative N_FRAMES, a
    // null or NUL in a shader path, or a template that is not literal text with at most two integer
    // conversions, or whose result does not fit `cmd`.
    explicit RenderConfig(std::string path);

    RenderConfig(const RenderConfig&) = delete;
    RenderConfig& operator=(const RenderConfig&) = delete;
};

// A 2-D run draws at the case file's render window and encodes at the
// settings' runtime -> rendering -> render_window: the two must be equal.
// Throws std::runtime_error naming both (and both files) when they differ; a
// 1-D run draws nothing and passes.
void checkRenderWindows(const Config& config, const RenderConfig& render, const std::string& settings_path,
                        const std::string& case_path);
