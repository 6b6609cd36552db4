// The post-processor of 2-D runs: per screen pixel the display quantity of the
// field id in the command buffer, from the lattice cell under the pixel, into
// the scalar plane; optionally the colour limits of that plane; then the colour
// mapping into the RGB8 frame (direct mode) or the three colour planes (EGL).
// U is the element type of the field planes, T the layout's vector type.
#pragma once

#include <imgui.h>

#include "Rendering/Postprocessing/PostprocessorBase.h"
#include "Rendering/Postprocessing/display_quantities.h"
#include "Rendering/Renderer/GraphicsResource.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_support.h"

template <class U, class T>
class Postprocessor : public PostprocessorBase {
public:
    GraphicsResource3D* rgbMap = nullptr;  // the renderer's colour planes
    float* dev_r_ptr = nullptr;            // not read: every pass takes the command buffer's dev_r
    LaunchConfig screenLaunchParams;       // one thread per pixel, 16 x 16 blocks
    LaunchConfig simLaunchParams;          // one thread per cell, 16 x 16 blocks (no launch uses it)
    Dimensions dim;                        // screen (pixels) and lattice (cells)
    ImVec4* device_cmap = nullptr;         // device copy of the colormap, owned by cmap_
    int cmap_size = 0;                     // entries of device_cmap

    // Copies `size` colormap entries to the device. Throws std::runtime_error
    // when the copy cannot be made.
    Postprocessor(ImVec4* hostCmap, float* resource, Dimensions dim, int size);
    Postprocessor(ImVec4* hostCmap, GraphicsResource3D* resource, Dimensions dim, int size);
    ~Postprocessor() override;

    // One pass: display quantity, limits under autoset, colour mapping. A
    // device error sets the command buffer's `end` and prints
    // "Cuda Error detected : " with its text; nothing is thrown.
    void applyColormap(CommandBuffer* com, bool autoSet) override;
    // The same pass, returning the scalar at the normalised cursor (mx, my)
    // (NaN outside the screen). Throws "preproc failure" / "postproc failure".
    float applyColormap(CommandBuffer* com, double mx, double my, bool autoSet) override;
    // applyColormap with the command buffer's autoset flag: the render loop's entry.
    void postprocess(CommandBuffer* com) override;
    // postprocess for the initial render: before the first step only the
    // first field copy holds a state, so the density gradient reads it too.
    void postprocessInitial(CommandBuffer* com) override;
    // Replaces the colormap; a size above the one given at construction is refused.
    void bind_colormap(ImVec4* hostCmap, int size) override;
    void bing_graphics_resource(GraphicsResource3D* rgbMap) override;

private:
    Postprocessor(ImVec4* hostCmap, Dimensions dim, int size);
    void allocateColormap(ImVec4* hostCmap, int size);
    void launchPost(CommandBuffer* com, int id, int gradientId, GradientCopy copy = GradientCopy::Previous);
    void pass(CommandBuffer* com, bool autoSet, GradientCopy copy);
    void limitsAndColours(CommandBuffer* com, bool autoSet);

    device::DeviceArray<ImVec4> cmap_;
};
