#include "Rendering/Postprocessing/colour_mapping.h"
#include "Rendering/Postprocessing/kernels.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/device_support.h"

namespace {

__host__ __device__ inline bool isNaN(float v) { return v != v; }

// Running-limit rules: a NaN value never replaces a number; zeros never
// become the minimum.
__host__ __device__ inline void foldMax(float& M, float v) {
    if (v > M || isNaN(M)) M = v;
}
__host__ __device__ inline void foldMin(float& m, float v) {
    if (v != 0.0f && (v < m || isNaN(m))) m = v;
}

__device__ inline float saturate(float c) {
    if (isNaN(c)) return 0.0f;
    return c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
}

__device__ inline float position(float v, float first, float second) { return 256.0f * (v - first) / (second - first); }

}  // namespace

__global__ void limits_kernel(const float* input, float* output, int n, int chunk) {
    __shared__ float maxima[kLimitBlockThreads];
    __shared__ float minima[kLimitBlockThreads];
    const float nan = __int_as_float(0x7fffffff);
    const unsigned t = threadIdx.x;
    const long long start = (static_cast<long long>(blockIdx.x) * blockDim.x + t) * chunk;
    float m = nan, M = nan;
    if (start < n) {
        const long long end = start + chunk < n ? start + chunk : n;
        for (long long i = start; i < end; ++i) {
            const float v = input[i];
            foldMin(m, v);
            foldMax(M, v);
        }
    }
    maxima[t] = M;
    minima[t] = m;
    __syncthreads();
    if (t != 0) return;
    // Every chunk's maximum counts, zeros included; the minimum is the
    // smallest non-zero value of any chunk.
    float blockMax = nan, blockMin = nan;
    for (unsigned s = 0; s < blockDim.x; ++s) {
        foldMax(blockMax, maxima[s]);
        foldMin(blockMin, minima[s]);
    }
    output[2 * blockIdx.x] = blockMax;
    output[2 * blockIdx.x + 1] = blockMin;
}

cudaError_t data_limits(const float* data, int n, vec2& result) {
    if (!data || n < 1) return cudaErrorInvalidValue;
    const float* input = data;
    device::DeviceArray<float> owned;  // the previous pass's output, now this pass's input
    for (;;) {
        const long long chunks = (static_cast<long long>(n) + kLimitChunk - 1) / kLimitChunk;
        const int threads = static_cast<int>(chunks < kLimitBlockThreads ? chunks : kLimitBlockThreads);
        const long long perBlock = static_cast<long long>(threads) * kLimitChunk;
        const int blocks = static_cast<int>((n + perBlock - 1) / perBlock);
        device::DeviceArray<float> out;
        if (cudaError_t e = device::allocate(out, 2 * static_cast<std::size_t>(blocks) * sizeof(float));
            e != cudaSuccess)
            return device::cleared(e);
        cudaError_t e = device::launch<limits_kernel, device::BlockSync::Barrier>(
            dim3(static_cast<unsigned>(blocks)), dim3(static_cast<unsigned>(threads)), input, out.get(), n,
            kLimitChunk);
        if (e == cudaSuccess) e = cudaDeviceSynchronize();
        if (e == cudaSuccess) e = cudaGetLastError();
        owned = std::move(out);
        input = owned.get();
        if (e != cudaSuccess) return device::cleared(e);
        if (blocks == 1) break;
        n = 2 * blocks;
    }
    float limits[2];
    if (cudaError_t e = cudaMemcpy(limits, owned.get(), sizeof limits, cudaMemcpyDeviceToHost); e != cudaSuccess)
        return device::cleared(e);
    owned.reset();
    // No non-zero value: no limits at all.
    if (isNaN(limits[1])) limits[0] = limits[1];
    result = vec2{limits[0], limits[1]};
    return cudaSuccess;
}

__global__ void map_colors(unsigned char* frame, const float* scalar, float first, float second, const ImVec4* cmap,
                           dim3 screen) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= screen.x || y >= screen.y) return;
    const std::size_t i = static_cast<std::size_t>(y) * screen.x + x;
    const float t = position(scalar[i], first, second);
    float c[3];
    if (t < 0.0f) {
        c[0] = cmap[0].x, c[1] = cmap[0].y, c[2] = cmap[0].z;
    } else if (t < 255.0f || isNaN(t)) {
        const int k = isNaN(t) ? 0 : static_cast<int>(t);
        const float f = t - static_cast<float>(k);
        c[0] = cmap[k].x * (1.0f - f) + cmap[k + 1].x * f;
        c[1] = cmap[k].y * (1.0f - f) + cmap[k + 1].y * f;
        c[2] = cmap[k].z * (1.0f - f) + cmap[k + 1].z * f;
    } else {
        c[0] = cmap[255].x, c[1] = cmap[255].y, c[2] = cmap[255].z;
    }
    for (int ch = 0; ch < 3; ++ch) frame[3 * i + ch] = static_cast<unsigned char>(saturate(c[ch]) * 255.0f);
}

__global__ void map_colors_debug(GraphicsResource3D planes, float first, float second, const ImVec4* cmap,
                                 dim3 screen) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= screen.x || y >= screen.y) return;
    const std::size_t i = static_cast<std::size_t>(y) * screen.x + x;
    const float t = position(planes.r.buffer[i], first, second);
    if (t < 0.0f) {
        planes.r.buffer[i] = cmap[0].x, planes.g.buffer[i] = cmap[0].y, planes.b.buffer[i] = cmap[0].z;
    } else if (t >= 255.0f) {
        planes.r.buffer[i] = cmap[255].x, planes.g.buffer[i] = cmap[255].y, planes.b.buffer[i] = cmap[255].z;
    } else {
        const int k = isNaN(t) ? 0 : static_cast<int>(t);
        const int k1 = isNaN(t) ? 255 : k + 1;
        const float f = t - static_cast<float>(k);
        planes.r.buffer[i] = (1.0f - f) * cmap[k].x + f * cmap[k1].x;
        planes.g.buffer[i] = (1.0f - f) * cmap[k].y + f * cmap[k1].y;
        planes.b.buffer[i] = (1.0f - f) * cmap[k].z + f * cmap[k1].z;
    }
}

void launchMapColors(const LaunchConfig& cfg, unsigned char* frame, const float* scalar, float first, float second,
                     const ImVec4* cmap, dim3 screen) {
    device::launch<map_colors>(cfg.block, cfg.thread, frame, scalar, first, second, cmap, screen);
}

void launchMapColorsDebug(const LaunchConfig& cfg, const GraphicsResource3D& planes, float first, float second,
                          const ImVec4* cmap, dim3 screen) {
    device::launch<map_colors_debug>(cfg.block, cfg.thread, planes, first, second, cmap, screen);
}
