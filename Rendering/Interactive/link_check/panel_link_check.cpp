// cuda build only: links every panel against the real runtime (the device
// descriptions), Dear ImGui, ImPlot and imgui-knobs. Nothing is drawn: without
// an argument the program only reports.
#include <cstdio>

#include <imgui.h>
#include <implot.h>

#include "Rendering/Interactive/Probes.h"
#include "Rendering/Interactive/SimPanel.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Device/Device.h"

int main(int argc, char**) {
    if (argc < 2) {
        std::printf("panels linked\n");
        return 0;
    }
    CommandBuffer cb;
    commands com;
    DeviceList devices;
    ImGui::CreateContext();
    ImPlot::CreateContext();
    SimPanel sim(&cb);
    Control control(&com);
    Metrics metrics(&devices);
    Compute compute("Compute", &devices, &com);
    Probes<float, float4> single(dim3(16, 16, 1), &cb);
    Probes<double, double4_32a> dual(dim3(16, 16, 1), &cb);
    for (Panel* panel : {static_cast<Panel*>(&sim), static_cast<Panel*>(&control), static_cast<Panel*>(&metrics),
                         static_cast<Panel*>(&compute), static_cast<Panel*>(&single), static_cast<Panel*>(&dual)})
        panel->render();
    ImPlot::DestroyContext();
    ImGui::DestroyContext();
    return 0;
}
