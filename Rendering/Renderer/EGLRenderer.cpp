/*
 * Creates a headless OpenGL 4.3 core context through EGL device enumeration, then draws each frame
 * as a compute dispatch followed by a quad. _get_nvidia_display returns the first enumerated
 * device whose extensions qualify and whose display initializes. The constructor then picks a
 * pbuffer config, creates the surface and context, makes them current and loads GL through glad.
 * Any failure there goes through releaseEGL before the exception is rethrown. The destructor makes
 * the context current again so graphics objects can be released on it, then tears EGL down.
 * renderToTexture fills the texture that renderToScreen then draws.
 */
#include "Rendering/Renderer/EGLRenderer.h"

#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Rendering/Renderer/Shader.h"
#include "Rendering/Renderer/opengl.h"

namespace {

// The device extensions a back-end device must offer: the NVIDIA device in the
// cuda build (interop needs it); the cpu build also takes Mesa's software device.
bool usableDevice(const char* extensions) {
    // A device that reports no extension string counts as unusable.
    if (!extensions) return false;
    // This is a substring search over the space-separated extension list.
    if (std::strstr(extensions, "EGL_NV_device_cuda")) return true;
#if !defined(SOLVER_BACKEND_CUDA)
    if (std::strstr(extensions, "EGL_MESA_device_software")) return true;
#endif
    return false;
}

}  // namespace

EGLDisplay EGLRenderer::_get_nvidia_display() {
    // These extension entry points are looked up at run time; if any one is missing, devices
    // cannot be enumerated at all.
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto platformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    auto deviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!queryDevices || !platformDisplay || !deviceString) {
        log->error("EGL device enumeration is not available (eglQueryDevicesEXT, eglGetPlatformDisplayEXT or "
                   "eglQueryDeviceStringEXT missing)");
        throw std::runtime_error("No NVIDIA EGL device found");
    }
    EGLint count = 0;
    // The first call only asks for the device count; a failed call or a negative count is treated
    // as zero devices.
    if (!queryDevices(0, nullptr, &count) || count < 0) count = 0;
    log->info("Found {} EGL devices", count);
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    EGLint returned = 0;
    if (count > 0 && !queryDevices(count, devices.data(), &returned)) returned = 0;
    // Only as many handles as the second call actually returned are kept, and never more than were
    // allocated.
    devices.resize(static_cast<std::size_t>(std::min(returned, count)));
    for (EGLDeviceEXT device : devices) {
        const char* extensions = deviceString(device, EGL_EXTENSIONS);
        log->info("Device extensions: {}", extensions ? extensions : "null");
        if (!usableDevice(extensions)) continue;
        EGLDisplay d = platformDisplay(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
        if (d == EGL_NO_DISPLAY) continue;
        EGLint major = 0, minor = 0;
        // A device whose display fails to initialize is skipped, and the next one is tried.
        if (!eglInitialize(d, &major, &minor)) continue;
        const char* vendor = eglQueryString(d, EGL_VENDOR);
        log->info("Vendor: {}", vendor ? vendor : "null");
        return d;
    }
    // Also reached when there are zero devices or none qualifies.
    throw std::runtime_error("No NVIDIA EGL device found");
}

EGLRenderer::EGLRenderer(dim3 screen_size, const char*, const char*, CommandBuffer* com,
                         std::shared_ptr<spdlog::logger>& log)
    : GenericRenderer(screen_size, com, log) {
    try {
        display = _get_nvidia_display();
        if (display == EGL_NO_DISPLAY) throw std::runtime_error("EGL: no display");
        // The display is already initialized by _get_nvidia_display; EGL returns success when an
        // initialized display is initialized again.
        if (!eglInitialize(display, nullptr, nullptr)) throw std::runtime_error("EGL: initialize failed");
        eglBindAPI(EGL_OPENGL_API);
        const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                           EGL_NONE};
        EGLConfig config = nullptr;
        EGLint configs = 0;
        // Only the first matching config is requested and used.
        if (!eglChooseConfig(display, configAttributes, &config, 1, &configs) || configs < 1)
            throw std::runtime_error("EGL: no matching config");
        // The off-screen surface has exactly the screen size.
        const EGLint surfaceAttributes[] = {EGL_WIDTH, static_cast<EGLint>(screen_size.x), EGL_HEIGHT,
                                            static_cast<EGLint>(screen_size.y), EGL_NONE};
        surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
        if (surface == EGL_NO_SURFACE) throw std::runtime_error("EGL: pbuffer surface creation failed");
        const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 3,
                                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                            EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        if (context == EGL_NO_CONTEXT) throw std::runtime_error("EGL: context creation failed");
        if (!eglMakeCurrent(display, surface, surface, context)) throw std::runtime_error("EGL: make current failed");
        const int version = gladLoadGL(reinterpret_cast<GLADloadfunc>(eglGetProcAddress));
        if (version == 0) throw std::runtime_error("EGL: glad load failed");
        // Anything below 4.3 is refused, because compute shaders and shader storage buffers are
        // core only from 4.3.
        if (GLAD_VERSION_MAJOR(version) < 4 || (GLAD_VERSION_MAJOR(version) == 4 && GLAD_VERSION_MINOR(version) < 3))
            throw std::runtime_error("EGL: glad load failed: OpenGL " + std::to_string(GLAD_VERSION_MAJOR(version)) +
                                     "." + std::to_string(GLAD_VERSION_MINOR(version)) + " loaded, 4.3 needed");
    } catch (...) {
        // releaseEGL checks each handle, so a setup that stopped part-way releases just what
        // exists.
        releaseEGL();
        throw;
    }
}

EGLRenderer::~EGLRenderer() {
    // Graphics objects can only be deleted with their context current on this thread.
    if (context != EGL_NO_CONTEXT && eglGetCurrentContext() != context)
        eglMakeCurrent(display, surface, surface, context);
    if (context != EGL_NO_CONTEXT) releaseGraphics();
    releaseEGL();
}

void EGLRenderer::releaseEGL() noexcept {
    if (display == EGL_NO_DISPLAY) return;
    // The context is unbound before it is destroyed. The handles are reset at the end, so a second
    // call returns early.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    eglTerminate(display);
    eglReleaseThread();
    context = EGL_NO_CONTEXT;
    surface = EGL_NO_SURFACE;
    display = EGL_NO_DISPLAY;
}

void EGLRenderer::renderToTexture() {
    glUseProgram(compute_shaders->ID);
    // Binding points 2, 3 and 4 must match the compute program's storage-buffer layout.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, *rgbMap.r.shaderStorageBuffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, *rgbMap.g.shaderStorageBuffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, *rgbMap.b.shaderStorageBuffer);
    // The block dimensions of screenLaunchParams serve as work-group counts.
    glDispatchCompute(screenLaunchParams.block.x, screenLaunchParams.block.y, screenLaunchParams.block.z);
    // The barrier makes the compute writes visible to the draw that follows.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

void EGLRenderer::renderToScreen() {
    // The red clear shows wherever the quad leaves the surface uncovered.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(render_shaders->ID);
    glBindVertexArray(vertices.VAO);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.texture);
    // Six indices draw the quad as two triangles.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    // glFinish blocks until the draw has completed.
    glFinish();
}
