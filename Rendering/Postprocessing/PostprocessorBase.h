// The post-processor interface the runtime calls. The base does nothing (the
// post-processor of 1-D runs).
#pragma once

#include <limits>

struct ImVec4;
struct GraphicsResource3D;
class CommandBuffer;

class PostprocessorBase {
public:
    PostprocessorBase() = default;
    PostprocessorBase(const PostprocessorBase&) = delete;
    PostprocessorBase& operator=(const PostprocessorBase&) = delete;

    virtual void applyColormap(CommandBuffer*, bool) {}
    // The scalar under a cursor at a normalised position; the base has none.
    virtual float applyColormap(CommandBuffer*, double, double, bool) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    virtual void postprocess(CommandBuffer*) {}
    virtual void bind_colormap(ImVec4*, int) {}
    virtual void bing_graphics_resource(GraphicsResource3D*) {}
    virtual ~PostprocessorBase() = default;
    // The pass of the initial render, before the first step: what postprocess
    // draws, from the initial state.
    virtual void postprocessInitial(CommandBuffer* com) { postprocess(com); }
};
