// Device kernels of the post-processing (for .cu sources and the cpu build's
// tests; host code calls the entries of colour_mapping.h and display_quantities.h).
#pragma once

#include <imgui.h>

#include "Rendering/Renderer/GraphicsResource.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Colour limits: per block, the largest value and the smallest non-zero value
// of chunks of `chunk` values per thread, written as a pair per block.
__global__ void limits_kernel(const float* input, float* output, int n, int chunk);
__global__ void map_colors(unsigned char* frame, const float* scalar, float first, float second, const ImVec4* cmap,
                           dim3 screen);
__global__ void map_colors_debug(GraphicsResource3D planes, float first, float second, const ImVec4* cmap,
                                 dim3 screen);

// Display quantities (one thread per screen pixel). Ids 1 to 6 on the
// compressed layout; the gradient (id 0) reads plane `id` of the second field
// copy, or of the first with `fromLatest` (the initial state).
template <class U, class T>
__global__ void post_proc_v_mag(float* r, SystemVariables2D<T>* var, dim3 screen_size, dim3 simulation_size,
                                int id);
template <class U, class T, bool fromLatest = false>
__global__ void post_proc_grad3(float* r, SystemVariables2D<T>* var, dim3 screen_size, dim3 simulation_size,
                                int id);
// Full-layout variants (no run uses the full layout in 2-D).
template <class U, class T>
__global__ void post_proc_gradient(float* r, Variables<T, T>* var, dim3 screen_size, dim3 simulation_size, int id);
template <class U, class T>
__global__ void post_proc_v_mag(float* r, Variables<T, T>* var, dim3 screen_size, dim3 simulation_size, int id);
__global__ void test_suite(float* r, dim3 size);
