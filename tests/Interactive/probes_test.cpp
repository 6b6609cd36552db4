// Probe tool, driven headless: probe placement by right-click, typed
// coordinates and revival of deleted slots; the request size kept inside the
// request buffer and the field plane; the selection editor's limits.
#include <gtest/gtest.h>

#include <imgui.h>
#include <implot.h>
#include <implot_internal.h>

#include <cstring>
#include <string>
#include <vector>

#include "Rendering/Interactive/Probes.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "panel_harness.h"

using panel_test::HeadlessUi;

namespace {

const char* const kWarning = "\xE2\x9A\xA0 ";

// The screen rectangle of the plot area of the plot titled `title`.
ImRect plotArea(const char* title) {
    ImPlotContext& context = *ImPlot::GetCurrentContext();
    for (int i = 0; i < context.Plots.GetBufSize(); ++i) {
        ImPlotPlot* plot = context.Plots.GetByIndex(i);
        if (plot && std::strcmp(plot->GetTitle(), title) == 0) return plot->PlotRect;
    }
    ADD_FAILURE() << "no plot " << title;
    return ImRect();
}

// A 1000 x 1000 lattice and a request buffer of 10000 values, as the case
// entries set it up.
template <class T>
struct ProbeTool {
    ProbeTool() {
        cb.request.buffer.data = values.data();
        cb.request.length = values.size();
        cb.request.size = values.size();
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i % 100);
    }
    HeadlessUi::Draw drawer() {
        return [this] { tool.render(); };
    }

    CommandBuffer cb;
    std::vector<T> values = std::vector<T>(10000);
    Probes<T, typename std::conditional<std::is_same_v<T, float>, float4, double4_32a>::type> tool{dim3(1000, 1000, 1),
                                                                                                   &cb};
    HeadlessUi ui;
};

}  // namespace

TEST(ProbeTool, AddProbeClampsOnlyXAndRevivesTheFirstFreeSlot) {
    CommandBuffer cb;
    Probes<float, float4> tool(dim3(64, 64, 1), &cb);
    tool.add_probe(2000.0, 5000.0);
    tool.add_probe(-3.0, -7.0);
    tool.add_probe(10.0, 20.0);
    ASSERT_EQ(tool.probes.size(), 3u);
    EXPECT_EQ(tool.probes[0].x, 1023.0);
    EXPECT_EQ(tool.probes[0].y, 5000.0);
    EXPECT_EQ(tool.probes[1].x, 0.0);
    EXPECT_EQ(tool.probes[1].y, -7.0);
    EXPECT_STREQ(tool.probes[2].name, "Probe 2");
    EXPECT_EQ(tool.selected_probe, 2);

    tool.probes[0].active = false;
    tool.probes[0].show_plot = true;
    tool.add_probe(1.0, 2.0);
    ASSERT_EQ(tool.probes.size(), 3u);
    EXPECT_TRUE(tool.probes[0].active);
    EXPECT_FALSE(tool.probes[0].show_plot);
    EXPECT_STREQ(tool.probes[0].name, "Probe 0");
    EXPECT_EQ(tool.selected_probe, 0);
}

TEST(ProbeTool, DeletingTheSecondOfThreeDeletesOnlyIt) {
    ProbeTool<float> t;
    for (double x : {100.0, 200.0, 300.0}) t.tool.add_probe(x, 500.0);
    const auto draw = t.drawer();
    t.ui.frames(3, draw);
    EXPECT_TRUE(t.ui.has("Probe 1"));

    ASSERT_TRUE(t.ui.click_text("x", draw, 1));  // the second probe's delete button
    EXPECT_TRUE(t.tool.probes[0].active);
    EXPECT_FALSE(t.tool.probes[1].active);
    EXPECT_TRUE(t.tool.probes[2].active);
    EXPECT_EQ(t.tool.selected_probe, 2);  // another probe stays selected
    EXPECT_FALSE(t.ui.has("Probe 1"));

    ASSERT_TRUE(t.ui.click_text("Probe 2", draw, 1));  // the list entry (the first is the plot's label)
    EXPECT_EQ(t.tool.selected_probe, 2);
    ASSERT_TRUE(t.ui.click_text("x", draw, 1));  // now the third probe's button
    EXPECT_FALSE(t.tool.probes[2].active);
    EXPECT_EQ(t.tool.selected_probe, -1);

    t.tool.add_probe(50.0, 60.0);
    ASSERT_EQ(t.tool.probes.size(), 3u);
    EXPECT_STREQ(t.tool.probes[1].name, "Probe 1");
    EXPECT_EQ(t.tool.probes[1].x, 50.0);
}

TEST(ProbeTool, TypedCoordinatesAndTheRightClickMenuAddProbes) {
    ProbeTool<float> t;
    const auto draw = t.drawer();
    t.ui.frames(3, draw);

    ASSERT_TRUE(t.ui.click_text("0.0", draw, 0));  // X##manual
    t.ui.type("300", draw);
    ASSERT_TRUE(t.ui.click_text("0.0", draw, 0));  // Y##manual, now the first "0.0"
    t.ui.type("200", draw);
    ASSERT_TRUE(t.ui.click_text("Add", draw));
    ASSERT_EQ(t.tool.probes.size(), 1u);
    EXPECT_EQ(t.tool.probes[0].x, 300.0);
    EXPECT_EQ(t.tool.probes[0].y, 200.0);
    EXPECT_TRUE(t.ui.has("(300, 200)"));

    // Right-click at domain (512, 256): the menu shows the position and adds a probe there.
    const ImRect area = plotArea("Domain");
    const ImVec2 at(area.Min.x + 0.5f * area.GetWidth(), area.Max.y - 0.25f * area.GetHeight());
    t.ui.click(at, draw, 1);
    ASSERT_TRUE(t.ui.has("Add probe here"));
    EXPECT_NEAR(t.tool.context_menu_pos.x, 512.0, 8.0);
    EXPECT_NEAR(t.tool.context_menu_pos.y, 256.0, 8.0);
    ASSERT_TRUE(t.ui.click_text("Add probe here", draw));
    ASSERT_EQ(t.tool.probes.size(), 2u);
    EXPECT_EQ(t.tool.probes[1].x, t.tool.context_menu_pos.x);
    EXPECT_EQ(t.tool.probes[1].y, t.tool.context_menu_pos.y);
    EXPECT_STREQ(t.tool.probes[1].name, "Probe 1");
    EXPECT_EQ(t.tool.selected_probe, 1);
}

TEST(ProbeTool, RequestSizeStaysInsideTheBufferAndThePlane) {
    ProbeTool<float> t;
    const auto draw = t.drawer();
    const struct {
        int length;
        std::uint64_t address;
        std::uint64_t size;
    } cases[] = {
        {1'000'000, 0, 10000},       // the buffer holds 10000
        {500, 0, 500},               // the selection
        {1'000'000, 999'000, 1000},  // the plane has 1000 values left
        {1'000'000, 1'000'000, 0},   // the window starts past the plane
        {1'000'000, ~std::uint64_t{0}, 0},
    };
    for (const auto& c : cases) {
        t.tool.sel.length = c.length;
        t.cb.request.address = c.address;
        t.ui.frame(draw);  // the plot reads request.size values of the buffer
        EXPECT_EQ(t.cb.request.size, c.size) << c.length << " at " << c.address;
    }
}

TEST(ProbeTool, DoubleToolPlotsItsBuffer) {
    ProbeTool<double> t;
    t.tool.sel.length = 1'000'000;
    t.ui.frames(3, t.drawer());
    EXPECT_EQ(t.cb.request.size, 10000u);
    EXPECT_TRUE(t.ui.has("Signal"));
    EXPECT_TRUE(t.ui.has("10000"));  // the "Length" field starts from the request size
}

TEST(ProbeTool, SelectionEditorClampsAndCapsAtOneGibibyte) {
    ProbeTool<float> t;
    const auto draw = t.drawer();
    t.ui.frames(3, draw);
    EXPECT_EQ(t.ui.right_of("Max selection"), "1000000 elements");
    EXPECT_EQ(t.ui.right_of("Buffer length"), "1000000 elements  (3.81 MB total)");
    EXPECT_FALSE(t.ui.has_prefix(kWarning));

    ASSERT_TRUE(t.ui.click_text("3000", draw));  // "##Length"
    t.ui.type("0", draw);
    EXPECT_EQ(t.tool.sel.length, 1);
    EXPECT_TRUE(t.ui.has(std::string(kWarning) + "Input was out of range and has been clamped."));

    t.ui.click(ImVec2(1910.0f, 1590.0f), draw);  // leaves the field
    t.tool.sel.type = Double;
    t.tool.sel.length = 3'000'000;  // past the 1000 x 1000 buffer: clamped to it
    t.tool.sel.pos_x = 5000;
    t.tool.sel.pos_y = -4;
    t.ui.frame(draw);
    EXPECT_EQ(t.ui.right_of("Max selection"), "1000000 elements");
    EXPECT_EQ(t.tool.sel.length, 1'000'000);
    EXPECT_EQ(t.tool.sel.pos_x, 999);
    EXPECT_EQ(t.tool.sel.pos_y, 0);
    EXPECT_TRUE(t.ui.has("Selection size: 7.63 MB"));

    // A large buffer: the byte cap limits the selection, halved for doubles.
    SelectionState big;
    big.length = 2'000'000;  // 15.3 MB of doubles
    big.type = Double;
    t.ui.frames(2, [&] {
        if (ImGui::Begin("Editor")) t.tool.DrawSelectionTable(big, 20000, 20000);
        ImGui::End();
    });
    EXPECT_EQ(t.ui.right_of("Max selection"), "134217728 elements");
    EXPECT_TRUE(t.ui.has_prefix(std::string(kWarning) + "Selection is 15.3 MB"));
    big.type = Float;
    big.length = 0;
    t.ui.frames(2, [&] {
        if (ImGui::Begin("Editor")) t.tool.DrawSelectionTable(big, 20000, 20000);
        ImGui::End();
    });
    EXPECT_EQ(t.ui.right_of("Max selection"), "268435456 elements");
    EXPECT_EQ(big.length, 1);

    // A buffer smaller than 100 values still allows 100.
    SelectionState tiny;
    tiny.length = 150;
    t.ui.frames(2, [&] {
        if (ImGui::Begin("Editor")) t.tool.DrawSelectionTable(tiny, 5, 2);
        ImGui::End();
    });
    EXPECT_EQ(tiny.length, 100);
    EXPECT_EQ(tiny.pos_y, 1);
}

TEST(ProbeTool, EachFramePrintsDone) {
    ProbeTool<float> t;
    t.ui.frame(t.drawer());
    ::testing::internal::CaptureStdout();
    t.ui.frames(2, t.drawer());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\ndone\n");
}
