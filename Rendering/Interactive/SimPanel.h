// The simulation panels: `SimPanel` (run control, field display, overlays,
// debug options), `Control` (an older demonstration window), `Metrics`
// (per-device utilisation graphs) and `Compute` (the compute device table).
// They reach the simulation only through command-buffer fields; everything
// else they edit is their own interface state.
#pragma once

#include <cstdint>

#include "Rendering/Interactive/Panel.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

class CommandBuffer;
class Config;
class DeviceList;
class GenericDevice;
class CUDADevice;
struct ImVec2;

struct FieldRenderConfig {
    bool enabled = false;
    bool autoset = false;
    float val_min = 0.0f;
    float val_max = 0.0f;
};

inline constexpr int TIMING_HISTORY = 512;

struct SimPanelState {
    bool running = false;
    bool step_once = false;
    bool debug_mode = false;
    bool debug_logging = false;
    bool assert_checks = false;
    bool step_mode = false;
    std::int32_t active_field = -1;  // none
    FieldRenderConfig fields[8];
    bool show_timing_plot = false;
    float sim_step_ms[TIMING_HISTORY] = {};
    std::int32_t timing_head = 0;
    bool show_grid = false;
    bool show_borders = false;
    bool show_probes = false;
    bool show_streamlines = false;
};

// Labels of the field ids 0 to 6.
inline constexpr const char* field_names[7] = {"density gradient", "density", "pressure", "temperature",
                                               "mach",             "u",       "v"};
// Gas quantity of each field id for display in physical units (ids 0 to 6 use
// the first seven entries).
inline constexpr GasProperties field_enums[8] = {Density, Density, Pressure, Temperature,
                                                 Mach,    Temperature, vx,   vy};

// Reference value of field id `field` in physical units: the case's gas
// variable for pressure, density and temperature, 1 for the Mach number, 0
// for any other quantity (the velocities) and for an id outside 0 to 6.
double physical_unit_scale(const Config& config, int field);

class SimPanel : public Panel {
public:
    SimPanelState s;
    CommandBuffer* command_buffer;
    float current_fps = 0.0f;

    explicit SimPanel(CommandBuffer* command_buffer);
    void render() override;

private:
    void render_simulation();
    void render_field_rendering();
    void render_utilities();
    void render_debug();

    float field_ctrl_height_ = 0.0f;  // content height of "##field_ctrl" in the last frame
};

// Interface record of the older panels.
struct commands {
    int a = 0;
    bool mesh = false;
    bool rect = false;
    bool mesh_init = false;
    bool debug = false;
    dim3 mesh_dimensions;
    bool simulate = false;
    int selected_field = 0;
    int selected_colormap = 0;
    int selected_device = 0;
    int prev_device = 0;
    bool colormap_change = false;
    int device_id = 0;
    int device_type = 0;
    bool flow_change = false;
};

class Control : public Panel {
public:
    commands* com;
    void* simulation_window = nullptr;  // not used

    explicit Control(commands* com);
    void render() override;
    void DrawControlVariables() {}

private:
    float knob_value_ = 5.0f;
    int colormap_choice_ = 0;
    int item_choice_ = 0;
};

class Metrics : public Panel {
public:
    DeviceList* devices;

    explicit Metrics(DeviceList* devices);
    void render() override;
    void render_graph(int id, ImVec2 size);
};

class Compute : public Panel {
public:
    DeviceList* devices;
    int selected_stats = -1;  // none
    commands* com;

    Compute(const char* name, DeviceList* devices, commands* com);
    void render() override;
    void render_graph(int id, ImVec2 size) const;
    void render_compute_table();
    // Not called by the panels.
    void render_cpu_table() const;
    void parameter_table_all_devices(CUDADevice* device);
};

// A framed box with a label and a value; not called by the panels.
void DrawStatBox(const char* label, float value);
