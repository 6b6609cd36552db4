// One interactive-panel frame, headless (no platform back end; the draw data
// is built but not drawn): the simulation panel with every header open and a
// field shown, and the probe tool with three probes and a 10,000-value
// request; each part alone for comparison. Target: the whole frame < 1 ms.
#include <benchmark/benchmark.h>

#include <imgui.h>
#include <implot.h>

#include <cfloat>
#include <cmath>
#include <iostream>
#include <vector>

#include "Rendering/Interactive/Probes.h"
#include "Rendering/Interactive/SimPanel.h"
#include "Utils/CommandBuffers/CommandBuffer.h"

namespace {

struct PanelScene {
    PanelScene() {
        ImGui::CreateContext();
        ImPlot::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1920.0f, 1080.0f);
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

        for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.01f * static_cast<float>(i));
        cb.request.buffer.data = signal.data();
        cb.request.size = cb.request.length = signal.size();
        cb.solverTime = 1234.0;
        sim.s.active_field = 1;
        probes.sel.length = static_cast<int>(signal.size());
        for (double x : {100.0, 400.0, 800.0}) probes.add_probe(x, 500.0);
        std::cout.setstate(std::ios::badbit);  // the probe tool prints "done" every frame
    }
    ~PanelScene() {
        std::cout.clear();
        ImPlot::DestroyContext();
        ImGui::DestroyContext();
    }

    template <class Draw>
    void frame(Draw&& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }

    std::vector<float> signal = std::vector<float>(10000);
    CommandBuffer cb;
    SimPanel sim{&cb};
    Probes<float, float4> probes{dim3(1000, 1000, 1), &cb};
};

template <class Draw>
void runFrames(benchmark::State& state, PanelScene& scene, Draw&& draw) {
    for (int i = 0; i < 10; ++i) scene.frame(draw);  // windows fitted, plots set up
    for (auto _ : state) scene.frame(draw);
    state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_PanelFrame(benchmark::State& state) {
    PanelScene scene;
    runFrames(state, scene, [&] {
        scene.sim.render();
        scene.probes.render();
    });
}

void BM_SimPanelOnly(benchmark::State& state) {
    PanelScene scene;
    runFrames(state, scene, [&] { scene.sim.render(); });
}

void BM_ProbeToolOnly(benchmark::State& state) {
    PanelScene scene;
    runFrames(state, scene, [&] { scene.probes.render(); });
}

}  // namespace

BENCHMARK(BM_PanelFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimPanelOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeToolOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
