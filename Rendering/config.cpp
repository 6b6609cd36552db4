#include "Rendering/config.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/option_maps.h"
#include "Utils/Configuration/yaml_keys.h"
#include "Utils/LaunchConfig.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal field of a conversion; anything wider than the command can
// hold is refused before it is formatted.
std::size_t readNumber(const std::string& tmpl, std::size_t& i) {
    std::size_t value = 0;
    while (i < tmpl.size() && isDigit(tmpl[i])) {
        value = value * 10 + static_cast<std::size_t>(tmpl[i] - '0');
        if (value >= RenderConfig::kCommandCapacity)
            throw std::invalid_argument("a field width or precision in the encoder command is too large");
        ++i;
    }
    return value;
}

}  // namespace

std::string formatEncoderCommand(const std::string& tmpl, unsigned width, unsigned height) {
    const unsigned values[2] = {width, height};
    int used = 0;
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c == '\0') throw std::invalid_argument("the encoder command contains a NUL character");
        if (c != '%') {
            out += c;
            continue;
        }
        const std::size_t start = i;
        if (++i >= tmpl.size()) throw std::invalid_argument("the encoder command ends with a lone '%'");
        if (tmpl[i] == '%') {
            out += '%';
            continue;
        }
        // %[flags][width][.precision][l|ll|z|j|t]conversion
        std::string spec = "%";
        while (i < tmpl.size() && (tmpl[i] == '-' || tmpl[i] == '+' || tmpl[i] == ' ' || tmpl[i] == '#' ||
                                   tmpl[i] == '0')) {
            spec += tmpl[i++];
        }
        if (i < tmpl.size() && isDigit(tmpl[i])) spec += std::to_string(readNumber(tmpl, i));
        if (i < tmpl.size() && tmpl[i] == '.') {
            ++i;
            spec += '.';
            spec += std::to_string(readNumber(tmpl, i));
        }
        while (i < tmpl.size() && (tmpl[i] == 'l' || tmpl[i] == 'z' || tmpl[i] == 'j' || tmpl[i] == 't')) ++i;
        if (i >= tmpl.size())
            throw std::invalid_argument("the encoder command ends inside the conversion " +
                                        config_detail::quotedText(tmpl.substr(start)));
        const char conv = tmpl[i];
        const bool isSigned = conv == 'd' || conv == 'i';
        const bool isUnsigned = conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o';
        if (!isSigned && !isUnsigned) {
            throw std::invalid_argument("the encoder command may hold only integer conversions for width and height, "
                                        "not " + config_detail::quotedText(tmpl.substr(start, i - start + 1)));
        }
        if (used == 2)
            throw std::invalid_argument("the encoder command holds more than two conversions (width and height)");
        spec += "ll";
        spec += conv;
        char buffer[RenderConfig::kCommandCapacity];
        const int n = isSigned ? std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(values[used]))
                               : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                               static_cast<unsigned long long>(values[used]));
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer)
            throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
        out.append(buffer, static_cast<std::size_t>(n));
        ++used;
        if (out.size() >= RenderConfig::kCommandCapacity)
            throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
    }
    if (out.size() >= RenderConfig::kCommandCapacity)
        throw std::invalid_argument("the formatted encoder command is longer than 511 characters");
    return out;
}

RenderConfig::RenderConfig(std::string path) {
    const config_detail::ValueChecks check("Settings", path);
    config_detail::refusing(nullptr, [&] {
        const YAML::Node root = config_detail::loadYamlFile(check);
        const config_detail::Keys keys(check, root);
        const char* windowKeys[2] = {"runtime.rendering.render_window.x", "runtime.rendering.render_window.y"};
        const std::uint64_t size[2] = {keys.required<std::uint64_t>(windowKeys[0]),
                                       keys.required<std::uint64_t>(windowKeys[1])};
        for (int a = 0; a < 2; ++a) {
            if (size[a] < 1 || size[a] > std::numeric_limits<std::uint32_t>::max())
                check.bad(windowKeys[a], size[a], "is out of range (the window is at least 1 by 1)");
        }
        window_size = dim3(static_cast<unsigned>(size[0]), static_cast<unsigned>(size[1]), 1);
        contextProvider = renderer_map[keys.required<std::string>("runtime.rendering.renderer")];
        compute_shader_path = keys.path("runtime.rendering.compute_shader", true);
        vertex_shader_path = keys.path("runtime.rendering.vertex_shader", true);
        fragment_shader_path = keys.path("runtime.rendering.fragment_shader", true);
        encoding = keys.required<bool>("runtime.encoding.enabled");
        params = keys.required<std::string>("runtime.encoding.args");
        N_FRAMES = keys.required<std::int32_t>("runtime.encoding.N_FRAMES");
        if (N_FRAMES < 0) check.bad("runtime.encoding.N_FRAMES", N_FRAMES, "must not be negative");
    });

    std::string command;
    try {
        command = formatEncoderCommand(params, window_size.x, window_size.y);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(fmt::format("{}: runtime.encoding.args = {} is refused: {}", check.file(),
                                             config_detail::quotedText(params), e.what()));
    }
    command.copy(cmd, command.size());
    cmd[command.size()] = '\0';

    std::cout << cmd << std::endl;
    renderConfig = getLaunchConfig(window_size, dim3(16, 16, 1));
}

void checkRenderWindows(const Config& config, const RenderConfig& render, const std::string& settings_path,
                        const std::string& case_path) {
    if (config.type != Solver2D) return;
    const dim3 a = config.dims.screen;
    const dim3 b = render.window_size;
    if (a.x != b.x || a.y != b.y) {
        throw std::runtime_error(fmt::format(
            "Render windows differ: case file {} render_window is {} x {}, settings file {} "
            "runtime.rendering.render_window is {} x {}; a 2-D run draws and encodes one frame size, so they must be equal",
            config_detail::quotedText(case_path), a.x, a.y, config_detail::quotedText(settings_path), b.x, b.y));
    }
}
