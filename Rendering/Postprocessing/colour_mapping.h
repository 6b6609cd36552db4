// Colour limits of the scalar plane and the two colour mappings: an RGB8 frame
// (direct back end) and three float colour planes (EGL back end). The first
// limit is drawn with colormap entry 0, the second with entry 255. Host entry
// points; the kernels are declared in kernels.h.
#pragma once

#include <imgui.h>

#include "Rendering/Renderer/GraphicsResource.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

struct vec2 {
    float x;  // largest value
    float y;  // smallest non-zero value
};

inline constexpr int kLimitChunk = 100;         // values per thread
inline constexpr int kLimitBlockThreads = 256;  // most threads of a block

// The largest value and the smallest non-zero value of the first n device
// values of `data` (NaN never counts; zeros count for the largest only). A
// plane with no non-zero value gives (NaN, NaN). On a failed allocation,
// launch or copy the error is returned and `result` is left unchanged.
cudaError_t data_limits(const float* data, int n, vec2& result);

// Launch the colour mappings with one thread per pixel of `screen` over `cfg`
// (asynchronous; errors surface in the runtime's error state).
void launchMapColors(const LaunchConfig& cfg, unsigned char* frame, const float* scalar, float first, float second,
                     const ImVec4* cmap, dim3 screen);
void launchMapColorsDebug(const LaunchConfig& cfg, const GraphicsResource3D& planes, float first, float second,
                          const ImVec4* cmap, dim3 screen);
