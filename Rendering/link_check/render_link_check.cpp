// cuda build only: links the renderer back ends and both post-processors
// against the real runtime (OpenGL interop), EGL, the GL loader and Dear ImGui.
// Nothing is constructed: without an argument the program only reports.
#include <cstdio>
#include <memory>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Postprocessing/colormaps.h"
#include "Rendering/Renderer/Renderer.h"
#include "Utils/CommandBuffers/CommandBuffer.h"

int main(int argc, char**) {
    if (argc < 2) {
        std::printf("renderer and post-processors linked\n");
        return 0;
    }
    CommandBuffer cb;
    auto log = spdlog::default_logger();
    Dimensions dims;
    std::unique_ptr<RendererBase> renderer = std::make_unique<Renderer>(dims.screen, "main", "etc", &cb, log);
    std::unique_ptr<PostprocessorBase> single =
        std::make_unique<Postprocessor<float, float4>>(colormaps[2], cb.dev_r, dims, 256);
    std::unique_ptr<PostprocessorBase> dual =
        std::make_unique<Postprocessor<double, double4_32a>>(colormaps[2], cb.dev_r, dims, 256);
    single->bing_graphics_resource(renderer->get_graphics_resource());
    dual->postprocess(&cb);
    renderer->render();
    return 0;
}
