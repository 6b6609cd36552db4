// The back-end base of the renderer: the set-up stages with their failure
// texts, the device/OpenGL hand-over of the three colour planes, and the free
// functions that create the OpenGL objects (colour planes, screen quad,
// output texture). The GL functions need a current OpenGL context.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "Rendering/Renderer/GraphicsResource.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_support.h"

class CommandBuffer;
class Shader;

// The screen quad: n by n vertices (3 floats each) and two triangles per cell.
struct Vertices {
    float* vertices = nullptr;       // heap, 3 floats per vertex
    unsigned int* indices = nullptr; // heap
    unsigned int VAO = 0;
    unsigned int VBO = 0;
    unsigned int EBO = 0;
    unsigned int v_size = 0;  // bytes of `vertices`
    unsigned int i_size = 0;  // bytes of `indices`
};

struct Texture {
    unsigned int texture = 0;  // OpenGL texture name
};

class GenericRenderer {
public:
    CommandBuffer* com = nullptr;
    dim3 screen_size;
    Vertices vertices;
    Texture texture;
    std::shared_ptr<spdlog::logger> log;
    Shader* render_shaders = nullptr;
    Shader* compute_shaders = nullptr;
    LaunchConfig screenLaunchParams;
    double mx = 0.0;
    double my = 0.0;
    float value = 0.0f;
    bool mouse_on_window = false;
    float* dev_r = nullptr;  // scalar plane of the direct back end, owned by scalarPlane_
    GraphicsResource3D rgbMap;

    GenericRenderer(dim3 screen_size, CommandBuffer* com, std::shared_ptr<spdlog::logger>& log);
    GenericRenderer(const GenericRenderer&) = delete;
    GenericRenderer& operator=(const GenericRenderer&) = delete;
    // Releases the heap arrays, the shader objects and the direct back end's
    // scalar plane. The OpenGL objects must already be gone (releaseGraphics).
    virtual ~GenericRenderer();

    // Hand the colour planes to the device / to OpenGL (r, g, b in turn). A
    // failed interop call is logged and thrown as
    // "Cuda - Opengl interop failure; check logs".
    virtual void mapToCUDA();
    virtual void mapToOPENGL();
    virtual void renderToTexture() = 0;
    virtual void renderToScreen() = 0;
    virtual void finalize() = 0;
    // The back end's end after a run that ended with an error: by default as
    // finalize(); a back end that replaces earlier outputs keeps them instead.
    virtual void finalizeFailedRun() { finalize(); }

    // Set-up stages, each called once by the renderer front end. A failure is
    // logged with the stage's text and thrown as "Render pipeline failure; check logs".
    void _initResources();
    void _initShaders();
    void _initTexture();
    void _initHeadless();

    GraphicsResource3D* get_graphics_resources() { return &rgbMap; }

protected:
    void _mapColor(GraphicsResource* r);
    void _umapColor(GraphicsResource* r);
    // Unregisters the colour planes and deletes every OpenGL object of this
    // base (planes, quad, texture, programs). Needs the back end's context current.
    void releaseGraphics() noexcept;

private:
    device::DeviceArray<float> scalarPlane_;
};

// One colour plane of w*h floats: a shader-storage buffer registered with the
// device runtime, left mapped for the device and zero-filled.
GraphicsResource makeGraphicsResource(dim3 screen_dim);
GraphicsResource3D makeGraphicsResource3D(dim3 screen_dim);
// Unregisters the plane and deletes its buffer (nothing for an empty record).
void releaseGraphicsResource(GraphicsResource& resource) noexcept;
Vertices makeVertices(unsigned int n);
void makeVertexBuffer(Vertices* v);
unsigned int makeTexture(dim3 screen_size);
