// Headless OpenGL back end: a 4.3 core context on an off-screen pbuffer of an
// EGL device (the NVIDIA device in the cuda build; the NVIDIA device or Mesa's
// software device in the cpu build). Each frame a compute program turns the
// three colour planes into an RGBA32F texture, which is drawn on a quad.
#pragma once

#include <EGL/egl.h>

#include "Rendering/Renderer/GenericRenderer.h"

class EGLRenderer : public GenericRenderer {
public:
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    // Creates the display, surface and context, makes the context current on
    // the calling thread and loads OpenGL. Failures throw "EGL: ..." texts
    // (or "No NVIDIA EGL device found"); nothing stays allocated.
    EGLRenderer(dim3 screen_size, const char* label1, const char* label2, CommandBuffer* com,
                std::shared_ptr<spdlog::logger>& log);
    // Releases the colour-plane registrations and every OpenGL object, then
    // the context, surface and display.
    ~EGLRenderer() override;

    EGLDisplay _get_nvidia_display();
    void renderToTexture() override;
    void renderToScreen() override;
    void finalize() override {}

private:
    void releaseEGL() noexcept;
};
