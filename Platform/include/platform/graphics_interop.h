// Buffer interop between the device runtime and OpenGL.
// cuda build: the runtime's own calls (include the GL loader's header first,
// the runtime's interop header needs the GL types).
// cpu build: our stand-in. Registering a GL buffer gives a device block of the
// buffer's size; mapping hands the block out (downloading the buffer unless the
// registration discards writes); unmapping uploads the block into the buffer
// with glBufferSubData (unless it is read-only); unregistering frees it. The
// GL calls go to the context current on the calling thread.
#pragma once

#if defined(SOLVER_BACKEND_CUDA)

#include <cuda_gl_interop.h>

#else

#include <cstddef>

#include "platform/host_runtime.h"

struct cudaGraphicsResource;
using cudaGraphicsResource_t = cudaGraphicsResource*;

enum cudaGraphicsRegisterFlags : unsigned int {
    cudaGraphicsRegisterFlagsNone = 0,
    cudaGraphicsRegisterFlagsReadOnly = 1,
    cudaGraphicsRegisterFlagsWriteDiscard = 2,
    cudaGraphicsRegisterFlagsSurfaceLoadStore = 4,
    cudaGraphicsRegisterFlagsTextureGather = 8,
};

cudaError_t cudaGraphicsGLRegisterBuffer(cudaGraphicsResource_t* resource, unsigned int buffer, unsigned int flags);
cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource);
cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t* resources, cudaStream_t stream = nullptr);
cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t* resources, cudaStream_t stream = nullptr);
cudaError_t cudaGraphicsResourceGetMappedPointer(void** devPtr, std::size_t* size, cudaGraphicsResource_t resource);

namespace device {
// Test hook: every map hands out a new block filled with NaN bytes (0xFF) and
// frees the old one, as the runtime is free to move a mapped buffer.
void setInteropMoveOnMap(bool enabled);
// Registrations not yet unregistered.
std::size_t liveGraphicsResourceCount();
}  // namespace device

#endif
