// Simulation panel, older control panel and device panels, driven headless:
// balanced ImGui stacks in every header state, the run button, the 64-bit
// runs-per-frame field, field selection, physical units, the ETA, and clicks
// that reach the device they were meant for.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>

#include "Rendering/Interactive/SimPanel.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Device/Device.h"
#include "panel_harness.h"

using panel_test::HeadlessUi;

namespace {

std::string fixture(const std::string& name) { return std::string(SOLVER_TEST_FIXTURES) + "/" + name; }

std::shared_ptr<Config> loadCase() {
    std::shared_ptr<SettingsConfig> unused;
    return std::make_shared<Config>(unused, fixture("config/legacy1d.yaml"), true);
}

struct SimPanelFixture : ::testing::Test {
    SimPanelFixture() {
        cb.config = loadCase();
        cb.config->exit_step = 10000;
        cb.config->params.dt = 1e-7;
        cb.runs_per_frame = 100;
        cb.runtime.store(250.0);
        cb.solverTime = 4000.0;
    }
    void draw() { panel.render(); }
    HeadlessUi::Draw drawer() {
        return [this] { draw(); };
    }

    CommandBuffer cb;
    SimPanel panel{&cb};
    HeadlessUi ui;
};

}  // namespace

TEST_F(SimPanelFixture, StacksBalanceWithEveryHeaderOpenOrClosed) {
    const char* headers[] = {"Simulation", "Field Rendering", "Utilities", "Debug"};
    const auto draw = drawer();
    ui.frames(2, draw);
    // Every optional part drawn: an active field with physical units, the
    // orange assert-check mark, the enabled Step button.
    panel.s.active_field = 2;
    panel.s.assert_checks = true;
    panel.s.step_mode = true;
    cb.SI_units.store(true);
    for (int mask = 0; mask < 16; ++mask) {
        ui.frame(draw);
        ImGuiWindow* window = ImGui::FindWindowByName("Simulation");
        ASSERT_NE(window, nullptr);
        for (int h = 0; h < 4; ++h) window->StateStorage.SetInt(window->GetID(headers[h]), (mask >> h) & 1);
        ui.frames(2, draw);  // an unbalanced push/pop or Begin/End fails ImGui's own checks
        EXPECT_EQ(ui.has("Control"), (mask & 1) != 0) << mask;
        EXPECT_EQ(ui.has("fprops"), (mask & 2) != 0) << mask;
        EXPECT_EQ(ui.has("Overlays"), (mask & 4) != 0) << mask;
        EXPECT_EQ(ui.has("! perf cost"), (mask & 8) != 0) << mask;
    }
    panel.s.active_field = -1;
    ui.frame(draw);
    EXPECT_FALSE(ui.has("fprops"));
}

TEST_F(SimPanelFixture, RunButtonFlipsExecuteAndItsLabel) {
    const auto draw = drawer();
    ui.frames(3, draw);
    EXPECT_TRUE(ui.has("Run"));
    ASSERT_TRUE(ui.click_text("Run", draw));
    EXPECT_TRUE(cb.execute);
    EXPECT_TRUE(ui.has("Stop"));
    EXPECT_FALSE(ui.has("Run"));
    ASSERT_TRUE(ui.click_text("Stop", draw));
    EXPECT_FALSE(cb.execute);
}

TEST_F(SimPanelFixture, RunsPerFrameIsSixtyFourBitAndAtLeastOne) {
    const auto draw = drawer();
    cb.runs_per_frame = 6'000'000'000LL;
    ui.frames(3, draw);
    EXPECT_TRUE(ui.has("6000000000"));
    EXPECT_EQ(cb.runs_per_frame, 6'000'000'000LL);  // drawn, not written

    ASSERT_TRUE(ui.click_text("6000000000", draw));
    ui.type("0", draw);
    EXPECT_EQ(cb.runs_per_frame, 1);
    ui.type("7", draw);  // "07"
    EXPECT_EQ(cb.runs_per_frame, 7);
}

TEST_F(SimPanelFixture, RuntimeMetricsShowSecondsTheEstimateAndTheStep) {
    const auto draw = drawer();
    cb.step_id = 5'000'000'123LL;
    ui.frames(3, draw);
    EXPECT_EQ(ui.right_of("Solver"), "4.000e-03 s");  // 4000 microseconds
    EXPECT_EQ(ui.right_of("Step"), "5000000123");

    // The render loop's estimate: seconds per frame times the simulated time
    // left over the simulated time per frame; none without an "EXT" event.
    const struct {
        double runtime_ms;
        std::int32_t exit_step;
        double solver_time_us;
        double dt;
        std::int64_t runs_per_frame;
        const char* shown;
    } cases[] = {
        {250.0, 10000, 4000.0, 1e-7, 100, "150.0 s"},  // 0.25 s x 0.006 s / 1e-5 s
        {1000.0, 2000, 1000.0, 1e-6, 10, "100.0 s"},
        {100.0, 5000, 5000.0, 1e-7, 1, "0.0 s"},       // at the end time
        {100.0, 5000, 6000.0, 1e-7, 1, "-1000.0 s"},   // past it
        {0.0, 5000, 0.0, 1e-7, 1, "0.0 s"},            // no frame timed yet
        {250.0, -1, 4000.0, 1e-7, 100, "no \"EXT\" event"},
    };
    for (const auto& c : cases) {
        cb.runtime.store(c.runtime_ms);
        cb.config->exit_step = c.exit_step;
        cb.solverTime = c.solver_time_us;
        cb.config->params.dt = c.dt;
        cb.runs_per_frame = c.runs_per_frame;
        ui.frame(draw);
        EXPECT_EQ(ui.right_of("ETA"), c.shown) << c.runtime_ms << " ms, EXT at " << c.exit_step;
    }
}

TEST_F(SimPanelFixture, FieldSelectionSetsAndClearsTheActiveField) {
    const auto draw = drawer();
    ui.frames(3, draw);
    EXPECT_EQ(cb.selected_field.load(), 0);
    ASSERT_TRUE(ui.click_text("None", draw));
    ASSERT_TRUE(ui.click_text("u", draw));
    EXPECT_EQ(panel.s.active_field, 5);
    EXPECT_EQ(cb.selected_field.load(), 5);
    EXPECT_TRUE(ui.has("u"));  // the preview
    EXPECT_TRUE(ui.has("fprops"));

    // Choosing the active field again deactivates it; the selection stays.
    ASSERT_TRUE(ui.click_text("u", draw));
    ASSERT_TRUE(ui.click_text("u", draw, 1));
    EXPECT_EQ(panel.s.active_field, -1);
    EXPECT_EQ(cb.selected_field.load(), 5);
    EXPECT_TRUE(ui.has("None"));
    EXPECT_FALSE(ui.has("fprops"));
}

TEST_F(SimPanelFixture, PhysicalUnitsScaleTheShownLimitsOnly) {
    const auto draw = drawer();
    cb.config->params.variables[Pressure] = 100000.0;
    cb.screen_limits = {1.5, 0.25};
    panel.s.active_field = 2;  // pressure
    ui.frames(3, draw);
    EXPECT_EQ(ui.right_of("Field Max"), "1.5000");
    EXPECT_EQ(ui.right_of("Field Min"), "0.2500");

    // The checkbox sits at the start of the value column, right of its label.
    const ImVec2 label = *ui.find("Physical Units");
    ui.click(ImVec2(label.x + 132.0f, label.y + 6.0f), draw);
    ASSERT_TRUE(cb.SI_units.load());
    EXPECT_EQ(ui.right_of("Field Max"), "150000.0000");
    EXPECT_EQ(ui.right_of("Field Min"), "25000.0000");
    EXPECT_EQ(cb.screen_limits.x, 1.5);  // stored values untouched
    EXPECT_EQ(cb.screen_limits.y, 0.25);

    // Typing in physical units does not persist.
    ASSERT_TRUE(ui.click_text("150000.0000", draw));
    ui.type("9", draw);
    ui.frame(draw);
    EXPECT_EQ(cb.screen_limits.x, 1.5);
}

TEST(SimPanelUnits, ScaleNeverIndexesPastTheGasVariables) {
    std::shared_ptr<Config> config = loadCase();
    for (int i = 0; i < 8; ++i) config->params.variables[i] = 10.0 * (i + 1);
    const double expected[7] = {
        config->params.variables[Density],     config->params.variables[Density],
        config->params.variables[Pressure],    config->params.variables[Temperature],
        1.0,                                   config->params.variables[Temperature],  // as the field table maps "u"
        0.0,                                                                            // "v": a velocity
    };
    for (int field = 0; field < 7; ++field) EXPECT_EQ(physical_unit_scale(*config, field), expected[field]) << field;
    EXPECT_EQ(physical_unit_scale(*config, -1), 0.0);
    EXPECT_EQ(physical_unit_scale(*config, 7), 0.0);
}

TEST_F(SimPanelFixture, StepButtonWorksOnlyInStepMode) {
    const auto draw = drawer();
    ui.frames(3, draw);
    // The first "Step" is the runtime metrics' label, the second the button.
    ASSERT_TRUE(ui.click_text("Step", draw, 1));
    EXPECT_FALSE(panel.s.step_once);
    panel.s.step_mode = true;
    ui.frame(draw);
    ASSERT_TRUE(ui.click_text("Step", draw, 1));
    EXPECT_TRUE(panel.s.step_once);
}

TEST(DevicePanels, MetricsButtonsReachTheDeviceTheyName) {
    DeviceList devices(fixture("panel/cpuinfo_two_same_model"));
    ASSERT_EQ(devices.count, 3);  // the host layer's device, two packages of one model name
    Metrics metrics(&devices);
    HeadlessUi ui;
    const auto draw = [&] { metrics.render(); };
    ui.frames(3, draw);
    ASSERT_TRUE(ui.click_text("Twin Package CPU", draw, 1));
    EXPECT_FALSE(devices.devices[0]->performance_metrics);
    EXPECT_FALSE(devices.devices[1]->performance_metrics);
    EXPECT_TRUE(devices.devices[2]->performance_metrics);
    devices.devices[2]->update_buffer(40.0f, 60.0f);
    ui.frames(2, draw);
    EXPECT_TRUE(ui.has("Twin Package CPU 2"));  // the graph's title
    EXPECT_FALSE(ui.has("Twin Package CPU 1"));

    ASSERT_TRUE(ui.click_text("Twin Package CPU", draw, 0));
    EXPECT_TRUE(devices.devices[1]->performance_metrics);
    ui.frames(2, draw);
    EXPECT_TRUE(ui.has("Twin Package CPU 1"));
    EXPECT_TRUE(ui.has("Twin Package CPU 2"));
}

TEST(DevicePanels, ComputeTableTogglesStatsAndSelection) {
    DeviceList devices(fixture("panel/cpuinfo_two_same_model"));
    ASSERT_EQ(devices.cuda_devices, 1);
    commands com;
    com.selected_device = -1;
    Compute compute("Compute", &devices, &com);
    HeadlessUi ui;
    const auto draw = [&] {
        compute.render();
        ImGui::SetNextWindowPos(ImVec2(1000.0f, 900.0f));
        if (ImGui::Begin("Unused tables")) {  // drawn by no panel, but they must draw
            compute.render_cpu_table();
            compute.parameter_table_all_devices(static_cast<CUDADevice*>(devices.devices[0]));
        }
        ImGui::End();
    };
    ui.frames(3, draw);
    EXPECT_TRUE(compute.show);
    EXPECT_TRUE(ui.has(devices.devices[0]->name));
    EXPECT_TRUE(ui.has("CPU Devices"));
    EXPECT_TRUE(ui.has("Twin Package CPU"));

    ASSERT_TRUE(ui.click_text("Stats", draw));
    EXPECT_EQ(compute.selected_stats, 0);
    ui.frames(2, draw);
    EXPECT_TRUE(ui.has("HALLO"));
    ASSERT_TRUE(ui.click_text("Select", draw));
    EXPECT_EQ(com.selected_device, 0);
    EXPECT_TRUE(com.flow_change);
    EXPECT_EQ(com.device_id, devices.devices[0]->id);
    ASSERT_TRUE(ui.click_text("Select", draw));
    EXPECT_EQ(com.selected_device, -1);
    ASSERT_TRUE(ui.click_text("Stats", draw));
    EXPECT_EQ(compute.selected_stats, -1);
    ui.frame(draw);
    EXPECT_FALSE(ui.has("HALLO"));
}

TEST(DevicePanels, ControlPanelPublishesItsChoices) {
    commands com;
    Control control(&com);
    HeadlessUi ui;
    const auto draw = [&] {
        control.render();
        control.DrawControlVariables();
        DrawStatBox("Load", 12.5f);
    };
    ui.frames(3, draw);
    EXPECT_TRUE(ui.has("5.00"));  // the knob's value
    ASSERT_TRUE(ui.click_text("Simulation", draw));  // the checkbox (the title reads "Simulation Panel")
    EXPECT_TRUE(com.simulate);

    ASSERT_TRUE(ui.click_text("Viridis", draw));
    ASSERT_TRUE(ui.click_text("Turbo", draw));
    EXPECT_TRUE(com.colormap_change);
    EXPECT_EQ(com.selected_colormap, 2);

    ASSERT_TRUE(ui.click_text("V_mag", draw));
    ASSERT_TRUE(ui.click_text("Alpha", draw));
    EXPECT_EQ(com.selected_field, 3);
    EXPECT_TRUE(ui.has("Current: Alpha"));

    ASSERT_TRUE(ui.click_text("Parameters", draw));
    EXPECT_TRUE(ui.has("Speed"));
}
