#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "Configuration/Config.h"
#include "Configuration/logging.h"
#include "Runtime/ControlSet.h"
#include "Simulation/Physics/GPU/model/constants/constants_host.h"

namespace {

// The run flags of the settings, copied into the command buffer at start-up.
void copyRunFlags(CommandBuffer& cb, const SettingsConfig& settings) {
    cb.kernel_debug = true;
    cb.probes = nullptr;
    cb.verbose_output.store(settings.verbose_output);
    cb.autoset.store(settings.autoset);
    cb.execute = settings.execute;
    cb.runs_per_frame = static_cast<std::int64_t>(settings.runs_per_frame);
    cb.screen_limits = Vec2<double>{static_cast<double>(settings.screen_limits_x),
                                    static_cast<double>(settings.screen_limits_y)};
    cb.request.address = 0;
    cb.selected_field.store(1);
}

}  // namespace

ControlSet getInitialSettings(char* settings_path, char* config_path) {
    static ControlSet set;
    set.command_buffer = std::make_shared<CommandBuffer>();
    CommandBuffer& cb = *set.command_buffer;
    set.log = logging::createFileLogger("rl", "Runtime.log");
    cb.log = set.log;

    auto settings = std::make_shared<SettingsConfig>(settings_path, set.log);
    auto config = std::make_shared<Config>(settings, config_path, set.log);
    set.settings = settings;
    cb.settings = settings;
    cb.config = config;
    cb.boundary_file = config->boundary_path;
    cb.boundary_normals = config->normal_path;
    cb.DEBUG_SYMBOLS = settings->DEBUG_SYMBOLS;

    set.render_config = std::make_unique<RenderConfig>(settings_path);
    cb.renderConfig = set.render_config.get();
    checkRenderWindows(*config, *set.render_config, settings_path, config_path);

    cb.settings_path = settings_path;
    copyRunFlags(cb, *settings);
    return std::move(set);
}

ControlSet getInitialSettings(char* settings_path) {
    static ControlSet set;
    set.command_buffer = std::make_shared<CommandBuffer>();
    CommandBuffer& cb = *set.command_buffer;
    set.log = logging::createFileLogger("runtimeLOG", "Runtime.log");
    cb.log = set.log;

    auto settings = std::make_shared<SettingsConfig>(settings_path, set.log);
    set.settings = settings;
    cb.settings = settings;
    set.render_config = std::make_unique<RenderConfig>(settings_path);
    cb.renderConfig = set.render_config.get();
    copyRunFlags(cb, *settings);
    return std::move(set);
}

void load_const_conf(ControlSet& control_set) {
    const Config& c = *control_set.command_buffer->config;
    ModelStartupConstants k;
    k.beta_relaxation = c.params.beta;
    k.scale_of_bc = c.params.bc_scale;
    k.boundary_id_x = static_cast<std::uint32_t>(c.params.boundary_px_id);
    k.boundary_id_y = static_cast<std::uint32_t>(c.params.boundary_py_id);
    k.boundary_enable = c.boundary_enable;
    k.default_boundary = c.default_boundary;
    k.nozzle_flow = c.nozzle_flow;
    k.v_inf_x = c.v_inf_x;
    k.T_MAX = c.T_MAX;
    if (const cudaError_t e = writeModelStartupConstants(k); e != cudaSuccess) {
        cudaGetLastError();
        throw std::runtime_error(fmt::format("Error copying the case constants to the device: {} ({})",
                                             cudaGetErrorName(e), cudaGetErrorString(e)));
    }
}
