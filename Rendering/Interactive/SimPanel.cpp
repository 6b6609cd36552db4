/*
 * Implements the simulation-side Dear ImGui windows. SimPanel draws four collapsible sections: run
 * control, field rendering, overlays and debug options. They read and write the command buffer,
 * some of its flags through relaxed atomics, and keep the rest in the panel's own state `s`.
 * Control and Metrics are placed at the top-left corner every frame; Control copies its combo
 * choices into the `commands` block, and Metrics toggles per-device utilisation graphs. Compute
 * lists CUDA devices, lets one be picked through `commands`, and opens a second window with one
 * device's graph. Every Begin is paired with End whatever it returns, and every style push is
 * popped within the same frame.
 */
#include "Rendering/Interactive/SimPanel.h"

#include <imgui.h>
#include <imgui-knobs.h>
#include <implot.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdio>
#include <string>

#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Console/eta.h"
#include "Utils/Device/Device.h"

namespace {

// Warning colour of the assert-checks row.
const ImVec4 kOrange(0.95f, 0.6f, 0.1f, 1.0f);

// Shifts each colour channel by `amount` and keeps alpha; the Run/Stop hover shade uses it, e.g.
// 0.1 + 0.08 = 0.18.
ImVec4 brighter(ImVec4 colour, float amount) {
    return ImVec4(colour.x + amount, colour.y + amount, colour.z + amount, colour.w);
}

// A table row whose value cell is drawn by `widget` (after a dimmed name).
template <class Widget>
void widget_row(const char* name, Widget&& widget) {
    // The name is aligned to frame padding so that it sits level with the widget's text in column
    // 1.
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("%s", name);
    ImGui::TableSetColumnIndex(1);
    widget();
}

// The row name becomes the ID scope, so every row can reuse the hidden "##check" label without
// clashing; the tooltip appears only when one is given and the box is hovered.
void checkbox_row(const char* name, bool* value, const char* tooltip = nullptr) {
    widget_row(name, [&] {
        ImGui::PushID(name);
        ImGui::Checkbox("##check", value);
        if (tooltip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
        ImGui::PopID();
    });
}

// A checkbox row bound to an atomic flag of the command buffer (relaxed).
void atomic_checkbox_row(const char* name, const char* label, std::atomic<bool>& flag) {
    // The flag is copied into a local for the checkbox and stored back only on a click, so an
    // untouched box never overwrites a change made elsewhere.
    widget_row(name, [&] {
        bool value = flag.load(std::memory_order_relaxed);
        if (ImGui::Checkbox(label, &value)) flag.store(value, std::memory_order_relaxed);
    });
}

// Puts a separator in each of the first three columns, matching the property table's three
// columns.
void separator_row() {
    ImGui::TableNextRow();
    for (int column = 0; column < 3; ++column) {
        ImGui::TableSetColumnIndex(column);
        ImGui::Separator();
    }
}

// Utilisation graph of one device: its GPU and memory histories on 0..100 %.
void device_graph(GenericDevice& device, int id) {
    // refresh is called before the history is read, each time a graph is drawn.
    device.refresh();
    char title[300];
    // The id is appended so that devices with equal names get distinct titles and therefore
    // distinct plot IDs.
    std::snprintf(title, sizeof(title), "%s %d", device.name, id);
    // EndPlot must be called only when BeginPlot succeeded, hence the early return.
    if (!ImPlot::BeginPlot(title, ImVec2(-1.0f, 0.0f))) return;
    ImPlot::SetupAxes("Sample", "% Util");
    // The y axis is forced to 0..100 every frame, so both percentage lines keep a fixed scale.
    ImPlot::SetupAxisLimits(ImAxis_Y1, 0.0, 100.0, ImPlotCond_Always);
    const device_plot& history = device.data;
    // Both history arrays must exist and hold samples; each is drawn against its sample index.
    if (history.util && history.memory && history.size > 0) {
        ImPlot::SetNextLineStyle(ImVec4(1.0f, 0.0f, 0.0f, 1.0f), 2.5f);
        ImPlot::PlotLine("GPU %", history.util, history.size);
        ImPlot::SetNextLineStyle(ImVec4(0.0f, 0.0f, 1.0f, 1.0f), 2.5f);
        ImPlot::PlotLine("Memory %", history.memory, history.size);
    }
    ImPlot::EndPlot();
}

}  // namespace

// The factor used to show the screen limits in physical units: the config's variable for pressure,
// density and temperature, 1 for Mach, and 0 for any other field. field_enums maps the panel's
// field index to that variable's index.
double physical_unit_scale(const Config& config, int field) {
    // Indices outside 0..6 return 0 before field_enums is indexed.
    if (field < 0 || field >= 7) return 0.0;
    switch (field_enums[field]) {
        case Pressure:
        case Density:
        case Temperature:
            return config.params.variables[field_enums[field]];
        case Mach:
            return 1.0;
        default:
            return 0.0;
    }
}

// ---------------------------------------------------------------------------
// SimPanel

SimPanel::SimPanel(CommandBuffer* command_buffer_) : Panel("Simulation"), command_buffer(command_buffer_) {}

// The three colours and three style variables are pushed before Begin so that they apply to this
// window; exactly three of each are popped after End.
void SimPanel::render() {
    ImGui::SetNextWindowSizeConstraints(ImVec2(420.0f, 100.0f), ImVec2(700.0f, 1200.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.11f, 0.11f, 0.13f, 0.97f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.08f, 0.08f, 0.10f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, ImVec4(0.35f, 0.65f, 1.0f, 1.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 12.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
    // Auto-resize fits the window to its open sections within the constraints; the sections are
    // skipped when the window is collapsed or there is no command buffer.
    if (ImGui::Begin("Simulation", nullptr, ImGuiWindowFlags_AlwaysAutoResize) && command_buffer) {
        if (ImGui::CollapsingHeader("Simulation", ImGuiTreeNodeFlags_DefaultOpen)) render_simulation();
        if (ImGui::CollapsingHeader("Field Rendering", ImGuiTreeNodeFlags_DefaultOpen)) render_field_rendering();
        if (ImGui::CollapsingHeader("Utilities", ImGuiTreeNodeFlags_DefaultOpen)) render_utilities();
        if (ImGui::CollapsingHeader("Debug", ImGuiTreeNodeFlags_DefaultOpen)) render_debug();
    }
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(3);
}

void SimPanel::render_simulation() {
    CommandBuffer& cb = *command_buffer;
    render_property_table("Control", [&] {
        widget_row("State", [&] {
            // The button names the action it will take: red "Stop" while executing, green "Run"
            // otherwise, and a click flips cb.execute.
            const ImVec4 colour = cb.execute ? ImVec4(0.55f, 0.1f, 0.1f, 1.0f) : ImVec4(0.1f, 0.42f, 0.18f, 1.0f);
            ImGui::PushStyleColor(ImGuiCol_Button, colour);
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, brighter(colour, 0.08f));
            if (ImGui::Button(cb.execute ? "Stop" : "Run", ImVec2(150.0f, 0.0f))) cb.execute = !cb.execute;
            ImGui::PopStyleColor(2);
            ImGui::SameLine();
            // 64-bit, so a count above 2^32 neither wraps nor truncates; at least 1.
            const std::int64_t step = 1, fast_step = 10;
            std::int64_t runs = cb.runs_per_frame;
            ImGui::SetNextItemWidth(150.0f);
            // A local copy is edited and written back only when changed, so typing 0 or a negative
            // number stores 1.
            if (ImGui::InputScalar("Runs/frame", ImGuiDataType_S64, &runs, &step, &fast_step, "%lld"))
                cb.runs_per_frame = std::max<std::int64_t>(runs, 1);
        });

        // A nested two-column table in the Value cell holds the metrics, and the outer row's name
        // cell stays empty.
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(1);
        if (ImGui::BeginTable("RuntimeMetrics", 2)) {
            ImGui::TableSetupColumn("Label", ImGuiTableColumnFlags_WidthFixed, 90.0f);
            ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch);
            const Config* config = cb.config.get();
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextDisabled("Solver");
            ImGui::TableSetColumnIndex(1);
            // The solver time is in microseconds, hence the 1e-6 factor: 2500 shows as 2.500e-03
            // s.
            const double solver_time = loadSolverTime(cb);  // microseconds
            ImGui::Text("%.3e s", solver_time * 1e-6);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextDisabled("ETA");
            ImGui::TableSetColumnIndex(1);
            // An ETA needs a config whose exit_step is not -1; otherwise a dimmed note is shown.
            if (config && config->exit_step != -1)
                ImGui::Text("%.1f s", runtime_detail::etaSeconds(cb.runtime.load(std::memory_order_relaxed),
                                                                 config->exit_step, solver_time, config->params.dt,
                                                                 cb.runs_per_frame));
            else
                ImGui::TextDisabled("no \"EXT\" event");
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextDisabled("Step");
            ImGui::TableSetColumnIndex(1);
            ImGui::Text("%'lld", static_cast<long long>(cb.step_id));
            ImGui::EndTable();
        }

        // The Timing button toggles s.show_timing_plot and is tinted blue while it is on.
        widget_row("Timing", [&] {
            const ImVec4 colour =
                s.show_timing_plot ? ImVec4(0.15f, 0.35f, 0.7f, 1.0f) : ImVec4(0.18f, 0.18f, 0.2f, 1.0f);
            ImGui::PushStyleColor(ImGuiCol_Button, colour);
            if (ImGui::Button("~ Plot", ImVec2(-FLT_MIN, 0.0f))) s.show_timing_plot = !s.show_timing_plot;
            ImGui::PopStyleColor();
        });
    });
}

void SimPanel::render_field_rendering() {
    CommandBuffer& cb = *command_buffer;
    // Only indices 0..6 name a field; -1 means none is chosen.
    const bool has_field = s.active_field >= 0 && s.active_field < 7;
    ImGui::AlignTextToFramePadding();
    ImGui::TextDisabled("Field");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(180.0f);
    if (ImGui::BeginCombo("##field_select", has_field ? field_names[s.active_field] : "None")) {
        for (int i = 0; i < 7; ++i) {
            // Picking the current field again deselects it (-1); any other entry selects it.
            if (ImGui::Selectable(field_names[i], i == s.active_field)) s.active_field = i == s.active_field ? -1 : i;
        }
        ImGui::EndCombo();
    }
    // With no field chosen, the rest of the section is skipped, including the command buffer
    // update.
    if (s.active_field < 0 || s.active_field >= 7) return;

    // The chosen field is published to the command buffer each frame through its atomic store.
    cb.selected_field.store(s.active_field);
    FieldRenderConfig& field = s.fields[s.active_field];
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.09f, 0.09f, 0.11f, 1.0f));
    // Sized to the content of the last frame (ImGui 1.86 children do not fit
    // their height by themselves); the first frame uses an estimate.
    if (field_ctrl_height_ <= 0.0f) field_ctrl_height_ = 8.0f * ImGui::GetFrameHeightWithSpacing();
    // The child background is popped right after BeginChild, once the child window has begun with
    // it.
    ImGui::BeginChild("##field_ctrl", ImVec2(0.0f, field_ctrl_height_), true);
    ImGui::PopStyleColor();
    render_property_table("fprops", [&] {
        checkbox_row("Render", &field.enabled);
        atomic_checkbox_row("Autoset", "##autoset1", cb.autoset);
        atomic_checkbox_row("Physical Units", "##SI units", cb.SI_units);

        // With physical units the limits are shown scaled and restored after
        // the frame: edits in physical units do not persist.
        const Vec2<double> stored = cb.screen_limits;
        const bool physical = cb.SI_units.load(std::memory_order_relaxed);
        if (physical) {
            // Without a config the scale is 1, so the limits show unchanged; a field whose scale
            // is 0 shows both limits as 0.
            const double scale = cb.config ? physical_unit_scale(*cb.config, s.active_field) : 1.0;
            cb.screen_limits.x *= scale;
            cb.screen_limits.y *= scale;
        }
        widget_row("Field Max", [&] {
            ImGui::SetNextItemWidth(-FLT_MIN);
            ImGui::InputDouble("##field_max", &cb.screen_limits.x, 0.0, 0.0, "%.4f");
        });
        widget_row("Field Min", [&] {
            ImGui::SetNextItemWidth(-FLT_MIN);
            ImGui::InputDouble("##field_min", &cb.screen_limits.y, 0.0, 0.0, "%.4f");
        });
        if (physical) cb.screen_limits = stored;

        if (!field.autoset) widget_row("", [] { ImGui::Button("Autoset once", ImVec2(-FLT_MIN, 0.0f)); });
    });
    // Records the content height (the child's cursor position plus bottom padding) for the next
    // frame's BeginChild; it is read before EndChild, while the cursor is still the child's.
    field_ctrl_height_ = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
    ImGui::EndChild();
}

void SimPanel::render_utilities() {
    // Each overlay toggle writes straight to a bool of s.
    render_property_table("Overlays", [&] {
        checkbox_row("Grid", &s.show_grid);
        checkbox_row("Borders", &s.show_borders);
        checkbox_row("Probes", &s.show_probes);
        checkbox_row("Streamlines", &s.show_streamlines);
    });
}

void SimPanel::render_debug() {
    render_property_table("Options", [&] {
        checkbox_row("Debug mode", &s.debug_mode, "Enables debug code paths and extra validation");
        checkbox_row("Logging", &s.debug_logging, "Write sim events to log output");
        widget_row("Assert checks", [&] {
            // warn is read before the checkbox so that the push and the pop agree even when this
            // frame's click changes s.assert_checks.
            const bool warn = s.assert_checks;
            if (warn) ImGui::PushStyleColor(ImGuiCol_CheckMark, kOrange);
            ImGui::Checkbox("##assert_checks", &s.assert_checks);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("May significantly impact performance");
            if (warn) {
                ImGui::PopStyleColor();
                ImGui::SameLine();
                ImGui::TextColored(kOrange, "! perf cost");
            }
        });
        separator_row();
        // Step is disabled unless step mode is on; a click only sets s.step_once.
        checkbox_row("Step mode", &s.step_mode, "Sim only advances when Step is pressed");
        widget_row("Advance", [&] {
            ImGui::BeginDisabled(!s.step_mode);
            if (ImGui::Button("Step", ImVec2(-FLT_MIN, 0.0f))) s.step_once = true;
            ImGui::EndDisabled();
        });
    });
}

// ---------------------------------------------------------------------------
// Control

Control::Control(commands* com_) : Panel("Simulation Panel"), com(com_) {}

// The window is placed at the origin every frame. colormap_change is raised only when the pick
// differs from com->selected_colormap, which still holds the last frame's choice because the copy
// happens at the end.
void Control::render() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    if (ImGui::Begin("Simulation Panel") && com) {
        ImGui::Checkbox("Simulation", &com->simulate);
        if (ImGui::Combo("Colormaps", &colormap_choice_, cmaps, IM_ARRAYSIZE(cmaps)) &&
            colormap_choice_ != com->selected_colormap)
            com->colormap_change = true;

        ImGui::TextColored(ImVec4(0.35f, 0.65f, 1.0f, 1.0f), "System Properties");
        if (ImGui::BeginTable("PropertiesTable", 2)) {
            ImGui::TableSetupColumn("Property");
            ImGui::TableSetupColumn("Value");
            ImGui::TableHeadersRow();
            for (const char* property : {"Temperature", "Density", "Voltage"}) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextUnformatted(property);
            }
            ImGui::EndTable();
        }

        if (ImGui::CollapsingHeader("Parameters")) {
            float speed = 0.0f, intensity = 0.0f;
            int iterations = 0;
            ImGui::BeginChild("ParamsChild", ImVec2(0.0f, 150.0f), true);
            ImGui::SliderFloat("Speed", &speed, 0.0f, 10.0f);
            ImGui::SliderFloat("Intensity", &intensity, 0.0f, 1.0f);
            ImGui::InputInt("Iterations", &iterations, 1, 100);
            ImGui::EndChild();
        }

        // Adding half the leftover width centres the 90-pixel knob: 300 pixels available give an
        // offset of 105, and a region narrower than the knob adds nothing.
        constexpr float kKnobSize = 90.0f;  // radius 45
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - kKnobSize) * 0.5f));
        ImGuiKnobs::Knob("##knob", &knob_value_, 0.0f, 100.0f, 0.1f, "%.2f", ImGuiKnobVariant_Wiper, kKnobSize, 0, 10);
        ImGui::Text("%.2f", knob_value_);

        ImGui::Combo("Fields", &item_choice_, items, IM_ARRAYSIZE(items));
        ImGui::Text("Current: %s", items[item_choice_]);
        ImGui::SameLine();
        ImGui::Text("(ID %d", item_choice_);
        // Both choices are copied into com every frame, whether or not they changed.
        com->selected_field = item_choice_;
        com->selected_colormap = colormap_choice_;
    }
    ImGui::End();
}

// ---------------------------------------------------------------------------
// Metrics

Metrics::Metrics(DeviceList* devices_) : Panel("Metrics"), devices(devices_) {}

// Each device gets a toggle button, tinted blue while its metrics are on; the "##i" suffix keeps
// the IDs unique for equal names, and buttons share a line except after the last.
void Metrics::render() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    if (ImGui::Begin("Metrics") && devices) {
        bool any_enabled = false;
        for (int i = 0; i < devices->count; ++i) {
            GenericDevice& device = *devices->devices[i];
            const ImVec4 colour =
                device.performance_metrics ? ImVec4(0.2f, 0.4f, 0.8f, 1.0f) : ImVec4(0.22f, 0.22f, 0.28f, 1.0f);
            char label[300];
            std::snprintf(label, sizeof(label), "%s##%d", device.name, i);
            ImGui::PushStyleColor(ImGuiCol_Button, colour);
            if (ImGui::Button(label)) device.performance_metrics = !device.performance_metrics;
            ImGui::PopStyleColor();
            if (i + 1 < devices->count) ImGui::SameLine();
            any_enabled = any_enabled || device.performance_metrics;
        }
        // The table begins only when some device is enabled; TableNextColumn fills the cells left
        // to right, two graphs per row.
        if (any_enabled && ImGui::BeginTable("MetricsTable", 2)) {
            for (int i = 0; i < devices->count; ++i) {
                if (!devices->devices[i]->performance_metrics) continue;
                ImGui::TableNextColumn();
                render_graph(i, ImVec2(0.0f, 0.0f));
            }
            ImGui::EndTable();
        }
    }
    ImGui::End();
}

// The size argument is ignored, and a missing list or an out-of-range id draws nothing.
void Metrics::render_graph(int id, ImVec2 /*size*/) {
    if (!devices || id < 0 || id >= devices->count) return;
    device_graph(*devices->devices[id], id);
}

// ---------------------------------------------------------------------------
// Compute

Compute::Compute(const char* name_, DeviceList* devices_, commands* com_) : Panel(name_), devices(devices_), com(com_) {}

// show is set every frame, and Begin gets no open flag, so the window has no close button.
void Compute::render() {
    show = true;
    ImGui::SetNextWindowSizeConstraints(ImVec2(450.0f, 100.0f), ImVec2(850.0f, 1200.0f));
    if (ImGui::Begin(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) render_compute_table();
    ImGui::End();
    // A second window shows the graph of the device picked by a Stats button for as long as
    // selected_stats is not -1.
    if (selected_stats != -1) {
        if (ImGui::Begin("HALLO", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::Spacing();
            ImGui::Separator();
            render_graph(selected_stats, ImVec2(0.0f, 0.0f));
        }
        ImGui::End();
    }
}

void Compute::render_graph(int id, ImVec2 /*size*/) const {
    if (!devices || id < 0 || id >= devices->count) return;
    device_graph(*devices->devices[id], id);
}

void Compute::render_compute_table() {
    if (!devices || !com) return;
    render_property_table("Compute Devices", [&] {
        // Only the first cuda_devices entries, bounded by count, are cast to CUDA devices;
        // render_cpu_table starts at the same boundary.
        const int gpus = std::min(devices->cuda_devices, devices->count);
        for (int i = 0; i < gpus; ++i) {
            auto& device = static_cast<CUDADevice&>(*devices->devices[i]);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextDisabled("%s", device.name);
            if (ImGui::IsItemHovered()) {
                ImGui::BeginTooltip();
                ImGui::TextUnformatted("Device Info");
                ImGui::Text("ID:        %d", device.id);
                ImGui::Text("VRAM:      %.1f MB", static_cast<double>(device.prop.totalGlobalMem) / 1048576.0);
                ImGui::EndTooltip();
            }
            ImGui::TableSetColumnIndex(1);
            // The two buttons split the cell's width less one item spacing: 300 pixels with
            // spacing 8 give 146 each.
            const float width = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
            char stats[32], select[32];
            std::snprintf(stats, sizeof(stats), "Stats##%d", i);
            std::snprintf(select, sizeof(select), "Select##%d", i);
            // Pressing the Stats button of the device already shown closes its stats window.
            if (ImGui::Button(stats, ImVec2(width, 0.0f))) selected_stats = selected_stats == i ? -1 : i;
            ImGui::SameLine();
            // Select toggles com->selected_device, and it sets flow_change and device_id on every
            // click, including one that deselects.
            if (ImGui::Button(select, ImVec2(width, 0.0f))) {
                com->selected_device = com->selected_device == i ? -1 : i;
                com->flow_change = true;
                com->device_id = device.id;
            }
        }
    });
}

void Compute::render_cpu_table() const {
    if (!devices) return;
    render_property_table("CPU Devices", [&] {
        // CPU entries follow the CUDA ones; a negative cuda_devices starts the loop at 0.
        for (int i = std::max(devices->cuda_devices, 0); i < devices->count; ++i) {
            const auto& cpu = static_cast<const INTELDevice&>(*devices->devices[i]);
            add_row(cpu.name, "", nullptr);
            // The to_string temporary lives until the end of the full expression, so the c_str
            // pointer stays valid during add_row.
            add_row("Cores", std::to_string(cpu.prop.cores).c_str(), nullptr);
            add_row_double("Frequency", cpu.prop.frequency, "MHz");
            add_row_double("Memory", cpu.prop.memory, "GiB");
        }
    });
}

void Compute::parameter_table_all_devices(CUDADevice* device) {
    if (!device) return;
    render_property_table(device->name, [&] {
        add_row("ID", std::to_string(device->id).c_str(), nullptr);
        // totalGlobalMem is in bytes, so 8589934592 bytes show as 8192 MB.
        add_row_double("VRAM", static_cast<double>(device->prop.totalGlobalMem) / 1048576.0, "MB");
        add_row("FP32:FP64", std::to_string(device->fpratio).c_str(), nullptr);
    });
}

// A dimmed label above its value, grouped so that the pair lays out as one item; the float goes
// through format_cell_double, so 0.0005 shows as 5.0000e-04.
void DrawStatBox(const char* label, float value) {
    ImGui::BeginGroup();
    ImGui::TextDisabled("%s", label);
    ImGui::Text("%s", format_cell_double(value).c_str());
    ImGui::EndGroup();
}
