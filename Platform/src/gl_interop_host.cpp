// Host stand-in of the runtime's OpenGL buffer interop (cpu build). The GL
// entry points are taken from EGL, so they reach whatever context is current
// on the calling thread; buffer bindings the calls need are restored.
#include "platform/graphics_interop.h"

#include <EGL/egl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using GLenum = unsigned int;
using GLuint = unsigned int;
using GLint = int;
using GLboolean = unsigned char;
using GLintptr = std::ptrdiff_t;
using GLsizeiptr = std::ptrdiff_t;

// Every buffer access here goes through the copy-write target, which CopyBinding restores
// afterwards; the target and its binding query share one value in the GL headers.
constexpr GLenum kCopyWriteBuffer = 0x8F37;         // GL_COPY_WRITE_BUFFER
constexpr GLenum kCopyWriteBufferBinding = 0x8F37;  // GL_COPY_WRITE_BUFFER_BINDING
constexpr GLenum kBufferSize = 0x8764;              // GL_BUFFER_SIZE
constexpr GLenum kNoError = 0;

struct GlCalls {
    GLenum (*getError)();
    GLboolean (*isBuffer)(GLuint);
    void (*getIntegerv)(GLenum, GLint*);
    void (*bindBuffer)(GLenum, GLuint);
    void (*getBufferParameteriv)(GLenum, GLenum, GLint*);
    void (*bufferSubData)(GLenum, GLintptr, GLsizeiptr, const void*);
    void (*getBufferSubData)(GLenum, GLintptr, GLsizeiptr, void*);
};

template <class F>
bool load(F& f, const char* name) {
    f = reinterpret_cast<F>(eglGetProcAddress(name));
    return f != nullptr;
}

// The GL calls, or null when no context is current or an entry point is missing.
const GlCalls* gl() {
    // Checked on every call: a thread with no current context gets null even after the table has
    // been loaded.
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) return nullptr;
    static GlCalls calls{};
    // Loaded on the first call that has a context; the && chain stops at the first missing entry
    // point, and ok keeps that outcome for the rest of the process.
    static const bool ok = load(calls.getError, "glGetError") && load(calls.isBuffer, "glIsBuffer") &&
                           load(calls.getIntegerv, "glGetIntegerv") && load(calls.bindBuffer, "glBindBuffer") &&
                           load(calls.getBufferParameteriv, "glGetBufferParameteriv") &&
                           load(calls.bufferSubData, "glBufferSubData") &&
                           load(calls.getBufferSubData, "glGetBufferSubData");
    return ok ? &calls : nullptr;
}

// Binds `buffer` to GL_COPY_WRITE_BUFFER for the lifetime of the object and
// restores the previous binding afterwards.
class CopyBinding {
public:
    CopyBinding(const GlCalls& g, GLuint buffer) : g_(g) {
        // Drains errors left by earlier GL calls, so failed() sees only those raised while this
        // binding is in place.
        while (g_.getError() != kNoError) {
        }
        g_.getIntegerv(kCopyWriteBufferBinding, &previous_);
        g_.bindBuffer(kCopyWriteBuffer, buffer);
    }
    ~CopyBinding() { g_.bindBuffer(kCopyWriteBuffer, static_cast<GLuint>(previous_)); }
    // Reads and clears one error flag; callers check it inside the scope, because the restoring
    // bind in the destructor is not checked.
    bool failed() const { return g_.getError() != kNoError; }

private:
    const GlCalls& g_;
    GLint previous_ = 0;
};

// When set, each map moves the resource's block to a fresh allocation filled with 0xFF bytes, so a
// pointer kept from an earlier map no longer matches.
std::atomic<bool> g_moveOnMap{false};

}  // namespace

// A registered GL buffer: its name, its byte size read at registration, the register flags, and a
// device block of that size that stands for the buffer while mapped.
struct cudaGraphicsResource {
    GLuint buffer = 0;
    std::size_t size = 0;
    unsigned int flags = 0;
    void* block = nullptr;
    bool mapped = false;
};

namespace {

std::mutex& interopMutex() {
    static std::mutex m;
    return m;
}

// Every resource handed out and not yet unregistered; handles are looked up here before being
// dereferenced, so a stale or foreign handle is refused.
std::set<cudaGraphicsResource*>& live() {
    static std::set<cudaGraphicsResource*> s;
    return s;
}

using device::detail::recordError;

// Caller must hold interopMutex. A non-positive count or null array gives invalid value; any null
// or unregistered entry gives invalid handle.
cudaError_t checkHandles(int count, cudaGraphicsResource_t* resources) {
    if (count <= 0 || !resources) return cudaErrorInvalidValue;
    for (int i = 0; i < count; ++i)
        if (!resources[i] || !live().count(resources[i])) return cudaErrorInvalidResourceHandle;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaGraphicsGLRegisterBuffer(cudaGraphicsResource_t* resource, unsigned int buffer, unsigned int flags) {
    if (!resource) return recordError(cudaErrorInvalidValue);
    if (cudaError_t s = device::detail::stickyError(); s != cudaSuccess) return recordError(s);
    if (flags > cudaGraphicsRegisterFlagsWriteDiscard) return recordError(cudaErrorInvalidValue);
    const GlCalls* g = gl();
    if (!g) return recordError(cudaErrorInvalidGraphicsContext);
    if (buffer == 0 || !g->isBuffer(buffer)) return recordError(cudaErrorInvalidValue);
    GLint size = 0;
    {
        CopyBinding bind(*g, buffer);
        g->getBufferParameteriv(kCopyWriteBuffer, kBufferSize, &size);
        if (bind.failed()) return recordError(cudaErrorInvalidValue);
    }
    auto* r = new cudaGraphicsResource;
    r->buffer = buffer;
    // A negative size is taken as 0; such a resource still gets a block, and map and unmap then
    // skip the copy.
    r->size = static_cast<std::size_t>(size > 0 ? size : 0);
    r->flags = flags;
    if (cudaError_t e = cudaMalloc(&r->block, r->size); e != cudaSuccess) {
        delete r;
        return e;
    }
    // Only the insertion is locked; the GL queries above run without the mutex.
    std::lock_guard<std::mutex> lock(interopMutex());
    live().insert(r);
    *resource = r;
    return cudaSuccess;
}

cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource) {
    cudaGraphicsResource* r = nullptr;
    {
        std::lock_guard<std::mutex> lock(interopMutex());
        // Erasing under the lock makes a second unregister of the same handle fail. The mapped
        // flag is not consulted, so a mapped resource is freed without its block being written
        // back.
        if (!resource || !live().erase(resource)) return recordError(cudaErrorInvalidResourceHandle);
        r = resource;
    }
    cudaFree(r->block);
    delete r;
    return cudaSuccess;
}

cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources, cudaStream_t) {
    std::lock_guard<std::mutex> lock(interopMutex());
    if (cudaError_t e = checkHandles(count, resources); e != cudaSuccess) return recordError(e);
    if (cudaError_t s = device::detail::stickyError(); s != cudaSuccess) return recordError(s);
    // Every resource is checked before any is touched, so a batch with one already mapped changes
    // none of them.
    for (int i = 0; i < count; ++i)
        if (resources[i]->mapped) return recordError(cudaErrorAlreadyMapped);
    const GlCalls* g = gl();
    if (!g) return recordError(cudaErrorInvalidGraphicsContext);
    for (int i = 0; i < count; ++i) {
        cudaGraphicsResource* r = resources[i];
        if (g_moveOnMap.load()) {
            void* moved = nullptr;
            if (cudaError_t e = cudaMalloc(&moved, r->size); e != cudaSuccess) return e;
            // With write-discard the read-back below is skipped, so the mapped block holds these
            // 0xFF bytes instead of the buffer's contents.
            std::memset(moved, 0xFF, r->size);
            cudaFree(r->block);
            r->block = moved;
        }
        // Unless registered write-discard, the whole buffer is copied into the block; a size of 0
        // skips the GL call.
        if (r->flags != cudaGraphicsRegisterFlagsWriteDiscard && r->size > 0) {
            CopyBinding bind(*g, r->buffer);
            g->getBufferSubData(kCopyWriteBuffer, 0, static_cast<GLsizeiptr>(r->size), r->block);
            if (bind.failed()) return recordError(cudaErrorMapBufferObjectFailed);
        }
        r->mapped = true;
    }
    return cudaSuccess;
}

cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources, cudaStream_t) {
    std::lock_guard<std::mutex> lock(interopMutex());
    if (cudaError_t e = checkHandles(count, resources); e != cudaSuccess) return recordError(e);
    if (cudaError_t s = device::detail::stickyError(); s != cudaSuccess) return recordError(s);
    for (int i = 0; i < count; ++i)
        if (!resources[i]->mapped) return recordError(cudaErrorNotMapped);
    const GlCalls* g = gl();
    if (!g) return recordError(cudaErrorInvalidGraphicsContext);
    for (int i = 0; i < count; ++i) {
        cudaGraphicsResource* r = resources[i];
        // The mirror of map: the block is written back into the buffer unless the resource was
        // registered read-only.
        if (r->flags != cudaGraphicsRegisterFlagsReadOnly && r->size > 0) {
            CopyBinding bind(*g, r->buffer);
            g->bufferSubData(kCopyWriteBuffer, 0, static_cast<GLsizeiptr>(r->size), r->block);
            if (bind.failed()) return recordError(cudaErrorUnmapBufferObjectFailed);
        }
        r->mapped = false;
    }
    return cudaSuccess;
}

cudaError_t cudaGraphicsResourceGetMappedPointer(void** devPtr, std::size_t* size, cudaGraphicsResource_t resource) {
    std::lock_guard<std::mutex> lock(interopMutex());
    // The pointer is handed out only while mapped; size may be null and is then left unwritten.
    if (!devPtr) return recordError(cudaErrorInvalidValue);
    if (!resource || !live().count(resource)) return recordError(cudaErrorInvalidResourceHandle);
    if (!resource->mapped) return recordError(cudaErrorNotMapped);
    *devPtr = resource->block;
    if (size) *size = resource->size;
    return cudaSuccess;
}

namespace device {
// An atomic store without the interop mutex; it takes effect from the next map.
void setInteropMoveOnMap(bool enabled) { g_moveOnMap = enabled; }
std::size_t liveGraphicsResourceCount() {
    std::lock_guard<std::mutex> lock(interopMutex());
    return live().size();
}
}  // namespace device
