// The renderer interface the runtime draws through. The base does nothing (the
// renderer of 1-D runs); `Renderer` builds and owns a back end.
#pragma once

#include <cstdio>
#include <memory>

#include "Rendering/Renderer/GenericRenderer.h"

class CommandBuffer;

class RendererBase {
public:
    CommandBuffer* com = nullptr;
    std::FILE* ffmpeg = nullptr;                 // never set
    std::unique_ptr<GenericRenderer> renderer;  // the back end (none in the base)
    unsigned char* image = nullptr;

    RendererBase() = default;
    RendererBase(const RendererBase&) = delete;
    RendererBase& operator=(const RendererBase&) = delete;

    virtual void renderToTexture() {}
    virtual void renderToScreen() {}
    virtual void _encode() {}
    virtual void _encode(unsigned char*) {}
    virtual void finalize() {}
    virtual GraphicsResource3D* get_graphics_resource() { return nullptr; }
    virtual ~RendererBase() = default;
    virtual void render() {}
};
