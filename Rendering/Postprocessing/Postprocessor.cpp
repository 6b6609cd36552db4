/*
 * Implements the 2-D post-processor. Construction copies the host colormap into a device table
 * whose size caps later rebinds. Each pass does three things in order. It launches the
 * display-quantity kernel into the command buffer's scalar plane `dev_r`. Under autoset it
 * computes new colour limits. It then maps colours into the RGB8 texture or the three colour
 * planes and synchronises. Device errors go to the command buffer, except in the cursor variant of
 * applyColormap, which throws.
 */
#include "Rendering/Postprocessing/Postprocessor.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Rendering/Postprocessing/colour_mapping.h"
#include "Rendering/Postprocessing/display_quantities.h"
#include "Rendering/config.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/LaunchConfig.h"
#include "Utils/lattice_layout.h"

namespace {

void reportError(CommandBuffer* com, cudaError_t error) { reportDeviceError(*com, "post-processing", error); }

void checkPending(CommandBuffer* com) {
    // cudaGetLastError also resets the runtime's last error, so each pending error is reported
    // once and not again at the next check.
    if (cudaError_t e = cudaGetLastError(); e != cudaSuccess) reportError(com, e);
}

}  // namespace

// ---------------------------------------------------------------------------
// The post-processor.

template <class U, class T>
void Postprocessor<U, T>::allocateColormap(ImVec4* hostCmap, int size) {
    if (!hostCmap || size < 1) throw std::invalid_argument("Postprocessor: no colormap given");
    // Computed in size_t so a large count cannot overflow int; for example 256 entries of 16-byte
    // ImVec4 give 4096 bytes.
    const std::size_t bytes = static_cast<std::size_t>(size) * sizeof(ImVec4);
    device::DeviceArray<ImVec4> table;
    device::throwOnAllocationError(device::allocate(table, bytes),
                         fmt::format("Postprocessor: allocating the colormap ({} bytes) on the device failed", bytes));
    const cudaError_t e = cudaMemcpy(table.get(), hostCmap, bytes, cudaMemcpyHostToDevice);
    device::throwOnError(e, "Postprocessor: copying the colormap to the device failed");
    // The table moves into cmap_ only after the copy succeeds, so a throw leaves any earlier table
    // and device_cmap as they were.
    cmap_ = std::move(table);
    device_cmap = cmap_.get();
    // The capacity that bind_colormap checks against.
    cmap_size = size;
}

template <class U, class T>
Postprocessor<U, T>::Postprocessor(ImVec4* hostCmap, Dimensions dim_, int size)
    : screenLaunchParams(getLaunchConfig(dim_.screen, dim3(16, 16, 1))),
      simLaunchParams(getLaunchConfig(dim_.sim, dim3(16, 16, 1))),
      dim(dim_) {
    allocateColormap(hostCmap, size);
}

template <class U, class T>
Postprocessor<U, T>::Postprocessor(ImVec4* hostCmap, float* resource, Dimensions dim_, int size)
    : Postprocessor(hostCmap, dim_, size) {
    dev_r_ptr = resource;
}

template <class U, class T>
Postprocessor<U, T>::Postprocessor(ImVec4* hostCmap, GraphicsResource3D* resource, Dimensions dim_, int size)
    : Postprocessor(hostCmap, dim_, size) {
    rgbMap = resource;
}

template <class U, class T>
Postprocessor<U, T>::~Postprocessor() = default;

template <class U, class T>
void Postprocessor<U, T>::bind_colormap(ImVec4* hostCmap, int size) {
    // A size above the constructed capacity would copy past the device table, so it is refused;
    // for example, a table built with 256 entries refuses 257. A size of 0 copies nothing.
    if (!hostCmap || size < 0 || size > cmap_size) {
        throw std::invalid_argument("Postprocessor: a colormap of " + std::to_string(size) +
                                    " entries does not fit the device table of " + std::to_string(cmap_size));
    }
    device::throwOnError(
        cudaMemcpy(device_cmap, hostCmap, static_cast<std::size_t>(size) * sizeof(ImVec4), cudaMemcpyHostToDevice),
        "Postprocessor: copying the colormap failed");
}

template <class U, class T>
void Postprocessor<U, T>::bing_graphics_resource(GraphicsResource3D* rgbMap_) {
    rgbMap = rgbMap_;
}

template <class U, class T>
void Postprocessor<U, T>::launchPost(CommandBuffer* com, int id, int gradientId, GradientCopy copy) {
    auto* var = static_cast<SystemVariables2D<T>*>(com->variables);
    float* r = com->dev_r;
    // Without a lattice or a scalar plane there is nothing to draw.
    if (!var || !r) return;
    launchDisplayQuantity<U, T>(screenLaunchParams, r, var, dim.screen, dim.sim, id, gradientId, copy);
}

template <class U, class T>
void Postprocessor<U, T>::limitsAndColours(CommandBuffer* com, bool autoSet) {
    float* r = com->dev_r;
    if (autoSet && r) {
        vec2 limits{};
        // One value per pixel; for example, an 800 x 600 screen gives 480000 values.
        const int size = static_cast<int>(dim.screen.x * dim.screen.y);
        // On failure screen_limits keep their previous values, so the colour mapping below still
        // has limits to use.
        if (cudaError_t e = data_limits(r, size, limits); e != cudaSuccess)
            reportError(com, e);
        else
            com->screen_limits = Vec2<double>{static_cast<double>(limits.x), static_cast<double>(limits.y)};
    }
    // x is the largest value and y the smallest non-zero one, so the largest value is drawn with
    // colormap entry 0 and the smallest with entry 255.
    const float first = static_cast<float>(com->screen_limits.x);
    const float second = static_cast<float>(com->screen_limits.y);
    if (com->renderConfig->contextProvider == DIRECT) {
        if (com->texture && r)
            launchMapColors(screenLaunchParams, com->texture, r, first, second, device_cmap, dim.screen);
    } else if (rgbMap && rgbMap->r.buffer && rgbMap->g.buffer && rgbMap->b.buffer) {
        launchMapColorsDebug(screenLaunchParams, *rgbMap, first, second, device_cmap, dim.screen);
    }
    // Waiting here makes errors of the mapping kernels visible to the check that follows within
    // this same pass.
    cudaDeviceSynchronize();
    checkPending(com);
}

template <class U, class T>
void Postprocessor<U, T>::pass(CommandBuffer* com, bool autoSet, GradientCopy copy) {
    // Clears earlier errors so that a failure seen after the launch belongs to this pass.
    checkPending(com);
    launchPost(com, com->selected_field.load(), plane::Density, copy);
    checkPending(com);
    limitsAndColours(com, autoSet);
}

template <class U, class T>
void Postprocessor<U, T>::applyColormap(CommandBuffer* com, bool autoSet) {
    pass(com, autoSet, GradientCopy::Previous);
}

template <class U, class T>
float Postprocessor<U, T>::applyColormap(CommandBuffer* com, double mx, double my, bool autoSet) {
    if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("preproc failure");
    const int id = com->selected_field.load();
    // The field id also serves as the gradient plane, unlike pass, which uses plane::Density. The
    // copy is the default, Previous.
    launchPost(com, id, id);
    if (cudaGetLastError() != cudaSuccess) throw std::runtime_error("postproc failure");
    float value = std::numeric_limits<float>::quiet_NaN();
    // Bounds are strict, so the edges 0 and 1 give NaN. For example, mx 0.5 on an 800-pixel width
    // gives column 400, read row-major at row * width + column.
    if (mx > 0.0 && mx < 1.0 && my > 0.0 && my < 1.0 && com->dev_r) {
        const auto column = static_cast<std::size_t>(dim.screen.x * mx);
        const auto row = static_cast<std::size_t>(dim.screen.y * my);
        if (device::cleared(cudaMemcpy(&value, com->dev_r + row * dim.screen.x + column, sizeof(float),
                                       cudaMemcpyDeviceToHost)) != cudaSuccess)
            value = std::numeric_limits<float>::quiet_NaN();
    }
    limitsAndColours(com, autoSet);
    return value;
}

template <class U, class T>
void Postprocessor<U, T>::postprocess(CommandBuffer* com) {
    // Reads the Previous copy, while postprocessInitial below uses Latest.
    applyColormap(com, com->autoset.load());
}

template <class U, class T>
void Postprocessor<U, T>::postprocessInitial(CommandBuffer* com) {
    pass(com, com->autoset.load(), GradientCopy::Latest);
}

// The only two layouts the post-processor is built for.
template class Postprocessor<float, float4>;
template class Postprocessor<double, double4_32a>;
