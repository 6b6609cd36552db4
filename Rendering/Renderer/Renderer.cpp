/*
 * Picks the back end from the render configuration and runs its set-up stages in order. For EGL it
 * also logs the OpenGL vendor, renderer and version. render() then cycles the colour planes: they
 * are unmapped for drawing and mapped back for the device afterwards, matching how set-up leaves
 * them mapped.
 */
#include "Rendering/Renderer/Renderer.h"

#include <stdexcept>
#include <string>

#include "Rendering/Renderer/DirectRenderer.h"
#include "Rendering/Renderer/EGLRenderer.h"
#include "Rendering/Renderer/opengl.h"
#include "Rendering/config.h"
#include "Utils/CommandBuffers/CommandBuffer.h"

namespace {

std::string glString(GLenum name) {
    const GLubyte* s = glGetString(name);
    // A null string, as with no current context or a bad name, logs as an empty line.
    return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

Renderer::Renderer(dim3 screen_size, const char* label1, const char* label2, CommandBuffer* com_,
                   std::shared_ptr<spdlog::logger>& log) {
    com = com_;
    switch (com->renderConfig->contextProvider) {
        // GLFW leaves renderer null, so render() does nothing and get_graphics_resource() returns
        // null.
        case GLFW: break;
        case EGL: {
            renderer = std::make_unique<EGLRenderer>(screen_size, label1, label2, com, log);
            log->info("Running OpenGL (EGL Context) : ");
            const std::string vendor = glString(GL_VENDOR);
            // A vendor without "NVIDIA" only brings a warning; set-up still runs.
            if (vendor.find("NVIDIA") == std::string::npos) {
                log->warn("Non NVIDIA context; Interoperability may fail. Force OpenGL to use NVIDIA by  setting "
                          "__NV_PRIME_RENDER_OFFLOAD=1;__GLX_VENDOR_LIBRARY_NAME=nvidia ENV variables.");
            }
            log->info("{}", vendor);
            log->info("{}", glString(GL_RENDERER));
            log->info("{}", glString(GL_VERSION));
            // Resources come before shaders, and shaders before the texture. A throwing stage ends
            // construction, and the renderer member then destroys the back end.
            renderer->_initResources();
            renderer->_initShaders();
            renderer->_initTexture();
            break;
        }
        case DIRECT:
            renderer = std::make_unique<DirectRenderer>(screen_size, label1, label2, com, log);
            renderer->_initHeadless();
            log->info("Running headless context ");
            break;
        default:
            log->info("No Renderer selected. Program cannot proceed");
            log->flush();
            throw std::runtime_error("No Renderer selected. Program cannot proceed");
    }
    log->flush();
}

Renderer::~Renderer() = default;

GraphicsResource3D* Renderer::get_graphics_resource() {
    return renderer ? renderer->get_graphics_resources() : nullptr;
}

void Renderer::render() {
    if (!renderer) return;
    // Unmapped first because the planes stay mapped for the device between renders.
    renderer->mapToOPENGL();
    renderer->renderToTexture();
    renderer->renderToScreen();
    renderer->mapToCUDA();
}
