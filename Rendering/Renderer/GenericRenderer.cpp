/*
 * Builds and tears down the back end's graphics objects and moves the three colour planes between
 * OpenGL and the device. Set-up stages run their work through stage(), which logs a failure and
 * turns it into one common error; the map calls go through interop() the same way, and check()
 * turns a failing device status into an exception for both. The free functions clear stale GL
 * errors before creating each OpenGL object and undo their partial work before throwing. Planes
 * leave creation mapped for the device, so a render must unmap them first and map them again
 * after, refreshing com->dev_r each time.
 */
#include "Rendering/Renderer/GenericRenderer.h"

#include <fmt/format.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include "Rendering/Renderer/Shader.h"
#include "Rendering/Renderer/opengl.h"
#include "Rendering/config.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/LaunchConfig.h"
#include "platform/device_support.h"

namespace {

// Runs one set-up stage: a standard exception is logged with the stage's text
// and replaced by the common pipeline failure.
template <class F>
void stage(spdlog::logger& log, const char* errorLine, F&& body) {
    // The text is only known at run time, hence fmt::runtime below, so each errorLine must hold
    // exactly one {} for the exception's message.
    try {
        body();
    } catch (const device::AllocationError& e) {
        // Named with its size: the caller reports it as it is.
        log.error(fmt::runtime(errorLine), e.what());
        log.flush();
        // A bare rethrow keeps the allocation error's own type and message; being caught first, it
        // never reaches the general handler below.
        throw;
    } catch (const std::exception& e) {
        log.error(fmt::runtime(errorLine), e.what());
        log.flush();
        // The original message survives only in the log; callers see the single pipeline text.
        throw std::runtime_error("Render pipeline failure; check logs");
    }
}

// Same pattern for the map and unmap calls: any standard exception, including those from check(),
// is logged and replaced by the interop failure text.
template <class F>
void interop(spdlog::logger& log, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log.error("Mapping Cuda resource failed with : {}", e.what());
        log.flush();
        throw std::runtime_error("Cuda - Opengl interop failure; check logs");
    }
}

void check(cudaError_t status) {
    // cudaGetErrorString supplies the runtime's text for the code, which stage() or interop() then
    // logs.
    if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
}

}  // namespace

GenericRenderer::GenericRenderer(dim3 screen_size_, CommandBuffer* com_, std::shared_ptr<spdlog::logger>& log_)
    : com(com_), screen_size(screen_size_), log(log_) {
    // The launch grid covers the screen in 16 by 16 thread blocks.
    screenLaunchParams = getLaunchConfig(screen_size, dim3(16, 16, 1));
}

GenericRenderer::~GenericRenderer() {
    delete[] vertices.vertices;
    delete[] vertices.indices;
    // After releaseGraphics the plane records are empty, so these buffer-name cells are null; the
    // heap arrays and Shader objects are freed only in this destructor.
    delete rgbMap.r.shaderStorageBuffer;
    delete rgbMap.g.shaderStorageBuffer;
    delete rgbMap.b.shaderStorageBuffer;
    delete render_shaders;
    delete compute_shaders;
    // The command buffer's pointer is cleared when it still names the scalar plane, since
    // scalarPlane_ frees that memory when the members are destroyed after this body.
    if (dev_r && com && com->dev_r == dev_r) com->dev_r = nullptr;
}

void GenericRenderer::releaseGraphics() noexcept {
    for (GraphicsResource* plane : {&rgbMap.r, &rgbMap.g, &rgbMap.b}) {
        // A plane's device address stops being valid once it is unregistered, so the command
        // buffer must not keep pointing at it.
        if (com && plane->buffer && com->dev_r == plane->buffer) com->dev_r = nullptr;
        releaseGraphicsResource(*plane);
    }
    if (vertices.VAO) glDeleteVertexArrays(1, &vertices.VAO);
    if (vertices.VBO) glDeleteBuffers(1, &vertices.VBO);
    if (vertices.EBO) glDeleteBuffers(1, &vertices.EBO);
    // The names are zeroed so a second call finds nothing to delete.
    vertices.VAO = vertices.VBO = vertices.EBO = 0;
    if (texture.texture) glDeleteTextures(1, &texture.texture);
    texture.texture = 0;
    for (Shader* s : {render_shaders, compute_shaders})
        if (s && s->ID) {
            glDeleteProgram(s->ID);
            s->ID = 0;
        }
}

void GenericRenderer::_initResources() {
    stage(*log, "Resource initialization failed : {}", [&] {
        log->info("Initializing Graphics Resources");
        rgbMap = makeGraphicsResource3D(screen_size);
        // The planes come back mapped, so the red plane's device address is live and is handed to
        // the command buffer as its output plane.
        com->dev_r = rgbMap.r.buffer;
        // Two vertices per side: one cell with corners at plus and minus 0.5, drawn as two
        // triangles.
        vertices = makeVertices(2);
    });
}

void GenericRenderer::_initShaders() {
    stage(*log, "Shader initialization failed : {}", [&] {
        const RenderConfig& rc = *com->renderConfig;
        render_shaders = new Shader(rc.vertex_shader_path.c_str(), rc.fragment_shader_path.c_str(), log,
                                    rc.contextProvider);
        compute_shaders = new Shader(rc.compute_shader_path.c_str(), log, rc.contextProvider);
        // glUniform writes to the program in use, so the compute program must be current first; a
        // name missing from the shader gives location -1, which the calls ignore.
        glUseProgram(compute_shaders->ID);
        // Both stride and dimX receive the screen width; dimY receives its height.
        glUniform1i(glGetUniformLocation(compute_shaders->ID, "stride"), static_cast<GLint>(screen_size.x));
        glUniform1i(glGetUniformLocation(compute_shaders->ID, "dimX"), static_cast<GLint>(screen_size.x));
        glUniform1i(glGetUniformLocation(compute_shaders->ID, "dimY"), static_cast<GLint>(screen_size.y));
    });
}

void GenericRenderer::_initTexture() {
    stage(*log, "Texture initialization failed : {}", [&] {
        log->info("Initializing texture.....");
        texture.texture = makeTexture(screen_size);
        log->info("Success");
    });
}

void GenericRenderer::_initHeadless() {
    stage(*log, "Headless Texture initialization failed : {}", [&] {
        log->info("Initializing Headless Texture.....");
        const dim3 window = com->renderConfig->window_size;
        // Sized by the window, not by screen_size; the product is taken in size_t, so 1920 by 1080
        // gives 2,073,600 floats or 8,294,400 bytes, and a large window cannot overflow a 32-bit
        // product.
        const std::size_t count = static_cast<std::size_t>(window.x) * window.y;
        device::throwOnAllocationError(device::allocate(scalarPlane_, count * sizeof(float)),
                             fmt::format("allocating the scalar plane ({} bytes) failed", count * sizeof(float)));
        // The raw address is borrowed from scalarPlane_, which keeps ownership.
        dev_r = scalarPlane_.get();
        // The first frame is drawn from it before any field has been: start black.
        check(cudaMemset(dev_r, 0, count * sizeof(float)));
        std::cout << count << std::endl;
        com->dev_r = dev_r;
        log->info("Success");
    });
}

void GenericRenderer::_mapColor(GraphicsResource* r) {
    // The null stream orders the map on the default stream.
    check(cudaGraphicsMapResources(1, &r->cudaResource, nullptr));
    void* mapped = nullptr;
    std::size_t bytes = 0;
    check(cudaGraphicsResourceGetMappedPointer(&mapped, &bytes, r->cudaResource));
    if (!mapped) throw std::runtime_error("the mapped colour plane has no device address");
    // The runtime may hand out another address on every map.
    r->buffer = static_cast<float*>(mapped);
    r->sizeInBytes = bytes;
}

void GenericRenderer::_umapColor(GraphicsResource* r) {
    // Unmapping hands the buffer back to OpenGL; device work issued before it on the default
    // stream completes before later GL calls use the buffer.
    check(cudaGraphicsUnmapResources(1, &r->cudaResource, nullptr));
}

void GenericRenderer::mapToCUDA() {
    interop(*log, [&] {
        _mapColor(&rgbMap.r);
        _mapColor(&rgbMap.g);
        _mapColor(&rgbMap.b);
        // Remapping may move the red plane, so the command buffer gets its fresh address.
        com->dev_r = rgbMap.r.buffer;
    });
}

void GenericRenderer::mapToOPENGL() {
    interop(*log, [&] {
        _umapColor(&rgbMap.r);
        _umapColor(&rgbMap.g);
        _umapColor(&rgbMap.b);
    });
}

// ---------------------------------------------------------------------------
// OpenGL objects.

void releaseGraphicsResource(GraphicsResource& resource) noexcept {
    // A record whose registration is null, or whose name cell is null or zero, skips that step, so
    // a partly built plane can be released.
    if (resource.cudaResource) device::cleared(cudaGraphicsUnregisterResource(resource.cudaResource));
    if (resource.shaderStorageBuffer && *resource.shaderStorageBuffer)
        glDeleteBuffers(1, resource.shaderStorageBuffer);
    delete resource.shaderStorageBuffer;
    // The reset makes a second release do nothing.
    resource = GraphicsResource{};
}

GraphicsResource makeGraphicsResource(dim3 screen_dim) {
    GraphicsResource res;
    try {
        const std::size_t bytes = static_cast<std::size_t>(screen_dim.x) * screen_dim.y * sizeof(float);
        res.shaderStorageBuffer = new unsigned int(0);
        // Drains errors left by earlier GL calls so that the check below reports only this
        // buffer's creation.
        while (glGetError() != GL_NO_ERROR) {
        }
        glGenBuffers(1, res.shaderStorageBuffer);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, *res.shaderStorageBuffer);
        // Null data allocates without uploading; one float per pixel, so 800 by 600 gives
        // 1,920,000 bytes.
        glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        if (glGetError() != GL_NO_ERROR) throw std::runtime_error("Creating OpenGL shader storage buffer failed");
        if (device::cleared(cudaGraphicsGLRegisterBuffer(&res.cudaResource, *res.shaderStorageBuffer,
                                                         cudaGraphicsRegisterFlagsWriteDiscard)) != cudaSuccess) {
            // The handle is cleared so that the release in the catch does not unregister a
            // registration that failed.
            res.cudaResource = nullptr;
            throw std::runtime_error("Registering OpenGL buffer with CUDA failed");
        }
        // Left mapped: the plane starts in the device's hands, which is why a render unmaps first.
        if (device::cleared(cudaGraphicsMapResources(1, &res.cudaResource, nullptr)) != cudaSuccess)
            throw std::runtime_error("Registering OpenGL buffer with CUDA failed");
        void* mapped = nullptr;
        std::size_t mappedBytes = 0;
        check(cudaGraphicsResourceGetMappedPointer(&mapped, &mappedBytes, res.cudaResource));
        res.buffer = static_cast<float*>(mapped);
        res.sizeInBytes = mappedBytes;
        // Nothing undefined reaches the screen: the plane starts at zero.
        check(cudaMemset(res.buffer, 0, bytes));
    } catch (...) {
        // Undoes the partial plane before passing the error on.
        releaseGraphicsResource(res);
        throw;
    }
    return res;
}

GraphicsResource3D makeGraphicsResource3D(dim3 screen_dim) {
    GraphicsResource3D planes;
    try {
        planes.r = makeGraphicsResource(screen_dim);
        planes.g = makeGraphicsResource(screen_dim);
        planes.b = makeGraphicsResource(screen_dim);
    } catch (...) {
        // A failing makeGraphicsResource releases its own plane, so only the planes already
        // finished need releasing here; b is never a finished record on this path.
        releaseGraphicsResource(planes.r);
        releaseGraphicsResource(planes.g);
        throw;
    }
    return planes;
}

Vertices makeVertices(unsigned int n) {
    Vertices v;
    v.VAO = 0;
    v.VBO = 1;
    v.EBO = 2;
    // n must be at least 2, since n - 1 is both the divisor and the cell count. For n = 2, d is 1,
    // the corners are (-0.5,-0.5), (0.5,-0.5), (-0.5,0.5) and (0.5,0.5), and the indices are 0,1,3
    // and 0,2,3.
    const float d = 1.0f / static_cast<float>(n - 1);
    v.vertices = new float[static_cast<std::size_t>(n) * n * 3];
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) {
            float* p = v.vertices + 3 * (static_cast<std::size_t>(j) * n + i);
            p[0] = static_cast<float>(i) * d - 0.5f;
            p[1] = static_cast<float>(j) * d - 0.5f;
            p[2] = 0.0f;
        }
    v.indices = new unsigned int[static_cast<std::size_t>(n - 1) * (n - 1) * 6];
    unsigned int* q = v.indices;
    for (unsigned a = 0; a + 1 < n; ++a)
        for (unsigned b = 0; b + 1 < n; ++b) {
            *q++ = a * n + b;
            *q++ = a * n + b + 1;
            *q++ = (a + 1) * n + b + 1;
            *q++ = a * n + b;
            *q++ = (a + 1) * n + b;
            *q++ = (a + 1) * n + b + 1;
        }
    // Byte counts: 12 bytes per vertex (three 4-byte floats) and 24 per cell (six 4-byte indices);
    // n = 2 gives 48 and 24.
    v.v_size = n * n * 12;
    v.i_size = 24 * (n - 1) * (n - 1);
    try {
        // On failure makeVertexBuffer has already deleted its GL objects, so only the arrays
        // remain to free.
        makeVertexBuffer(&v);
    } catch (...) {
        delete[] v.vertices;
        delete[] v.indices;
        throw;
    }
    return v;
}

void makeVertexBuffer(Vertices* v) {
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenVertexArrays(1, &v->VAO);
    glGenBuffers(1, &v->VBO);
    glGenBuffers(1, &v->EBO);
    glBindVertexArray(v->VAO);
    glBindBuffer(GL_ARRAY_BUFFER, v->VBO);
    glBufferData(GL_ARRAY_BUFFER, v->v_size, v->vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, v->EBO);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, v->i_size, v->indices, GL_STATIC_DRAW);
    // Attribute 0 is a position of three tightly packed floats, starting at offset 0 in the VBO.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 3 * sizeof(float), nullptr);
    glEnableVertexAttribArray(0);
    // The element buffer is not unbound: its binding is stored in the VAO, and unbinding it while
    // the VAO is bound would drop it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    // One check covers every call above, because stale errors were drained first.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteVertexArrays(1, &v->VAO);
        glDeleteBuffers(1, &v->VBO);
        glDeleteBuffers(1, &v->EBO);
        v->VAO = v->VBO = v->EBO = 0;
        throw std::runtime_error("runtime error");
    }
}

unsigned int makeTexture(dim3 screen_size) {
    while (glGetError() != GL_NO_ERROR) {
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Four 32-bit float channels per pixel; null data allocates storage without filling it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, static_cast<GLsizei>(screen_size.x), static_cast<GLsizei>(screen_size.y),
                 0, GL_RGBA, GL_FLOAT, nullptr);
    // Binds level 0 to image unit 0, write-only, so a compute shader can store into the texture.
    glBindImageTexture(0, name, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32F);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        throw std::runtime_error("Texture generation failed");
    }
    return name;
}
