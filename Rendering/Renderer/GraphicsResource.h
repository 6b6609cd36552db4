// The three OpenGL shader-storage buffers (red, green and blue planes, one
// float per screen pixel) registered with the device runtime. The post-processor
// writes them while they are mapped for the device; the EGL back end draws them.
// In EGL mode the red plane doubles as the scalar plane.
#pragma once

#include <cstdint>

struct cudaGraphicsResource;

struct GraphicsResource {
    cudaGraphicsResource* cudaResource = nullptr;  // the device registration
    unsigned int* shaderStorageBuffer = nullptr;   // heap cell holding the GL buffer name
    float* buffer = nullptr;                       // device address while mapped (refreshed on every map)
    std::uint64_t sizeInBytes = 0;
};

struct GraphicsResource3D {
    GraphicsResource r;
    GraphicsResource g;
    GraphicsResource b;
};
