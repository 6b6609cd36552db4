// The renderer front end: builds the back end the settings name (EGL or
// direct), runs its set-up stages, and on every render call hands the colour
// planes to OpenGL, draws, and hands them back to the device.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "Rendering/Renderer/RendererBase.h"

class Renderer : public RendererBase {
public:
    // Back end by the render configuration's provider: EGL (context, colour
    // planes, shaders, texture) or DIRECT (encoders, frame, scalar plane);
    // GLFW builds nothing. Any other provider throws
    // "No Renderer selected. Program cannot proceed". Set-up failures throw
    // the back end's or the stage's texts; the back end is released then.
    Renderer(dim3 screen_size, const char* label1, const char* label2, CommandBuffer* com,
             std::shared_ptr<spdlog::logger>& log);
    ~Renderer() override;

    void finalize() override {}
    GraphicsResource3D* get_graphics_resource() override;
    // mapToOPENGL, renderToTexture, renderToScreen, mapToCUDA on the back end.
    void render() override;
};
