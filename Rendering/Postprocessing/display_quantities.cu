#include "Rendering/Postprocessing/display_quantities.h"

#include "Rendering/Postprocessing/field_ids.h"
#include "Rendering/Postprocessing/kernels.h"
#include "Utils/lattice_layout.h"

namespace {

__device__ inline float nanf32() { return __int_as_float(0x7fffffff); }

struct Pixel {
    int x, y;  // screen position
    int w, h;  // screen size
};

__device__ inline Pixel pixel(dim3 screen) {
    return Pixel{static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x),
                 static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y), static_cast<int>(screen.x),
                 static_cast<int>(screen.y)};
}

// The lattice cell under a pixel: the nearest lower cell, computed in U.
template <class U>
__device__ inline void cellOf(const Pixel& p, dim3 sim, long long& xs, long long& ys) {
    xs = static_cast<long long>(static_cast<U>(p.x) / static_cast<U>(p.w) * static_cast<U>(sim.x));
    ys = static_cast<long long>(static_cast<U>(p.y) / static_cast<U>(p.h) * static_cast<U>(sim.y));
}

// Writes `value` when the pixel lies on the screen.
__device__ inline void writeOnScreen(float* r, const Pixel& p, float value) {
    if (p.x < p.w && p.y < p.h) r[static_cast<long long>(p.y) * p.w + p.x] = value;
}

// The frame the quantity kernels leave out: four columns left, four rows at
// the top, three columns right, three rows at the bottom.
__device__ inline bool inQuantityFrame(const Pixel& p) {
    return p.x < 4 || p.y < 4 || p.x > p.w - 4 || p.y > p.h - 4;
}

}  // namespace

// ---------------------------------------------------------------------------
// Display quantities.

template <class U, class T>
__global__ void post_proc_v_mag(float* r, SystemVariables2D<T>* var, dim3 screen_size, dim3 simulation_size, int id) {
    const Pixel p = pixel(screen_size);
    if (inQuantityFrame(p)) {
        writeOnScreen(r, p, 0.0f);
        return;
    }
    long long xs, ys;
    cellOf<U>(p, simulation_size, xs, ys);
    const long long planeSize = static_cast<long long>(simulation_size.x) * simulation_size.y;
    const U* f = reinterpret_cast<const U*>(var->fields.data) + ys * simulation_size.x + xs;
    const float density = static_cast<float>(f[plane::Density * planeSize]);
    const float vx = static_cast<float>(f[plane::Vx * planeSize]);
    const float vy = static_cast<float>(f[plane::Vy * planeSize]);
    const float temperature = static_cast<float>(f[plane::Temperature * planeSize]);
    constexpr float kGamma = static_cast<float>(Pipeline2D::kGamma);
    float value;
    switch (id) {
        case 1: value = density; break;
        case 2: value = density * temperature; break;
        case 3: value = temperature; break;
        case 4: value = sqrtf(vx * vx + vy * vy) / sqrtf(kGamma * temperature); break;
        case 5: value = vx; break;
        case 6: value = vy; break;
        default: value = static_cast<float>(f[id * planeSize]); break;
    }
    r[static_cast<long long>(p.y) * p.w + p.x] = value;
}

template <class U, class T, bool fromLatest>
__global__ void post_proc_grad3(float* r, SystemVariables2D<T>* var, dim3 screen_size, dim3 simulation_size,
                                int id) {
    const Pixel p = pixel(screen_size);
    if (p.x < 2 || p.y < 2 || p.x > p.w - 3 || p.y > p.h - 3) {
        writeOnScreen(r, p, 0.0f);
        return;
    }
    const long long nx = simulation_size.x, ny = simulation_size.y;
    const long long i = static_cast<long long>(p.y) * p.w + p.x;
    long long xs, ys;
    cellOf<U>(p, simulation_size, xs, ys);
    if (xs == 0 || xs >= nx - 1 || ys == 0 || ys >= ny - 1) {
        r[i] = nanf32();
        return;
    }
    const U* f = reinterpret_cast<const U*>(fromLatest ? var->fields.data : var->fieldBuffer.data);
    auto at = [&](long long x, long long y) { return f[(id * ny + y) * nx + x]; };
    const int offsets[9][2] = {{0, 0}, {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    float sum = 0.0f;
    int count = 0;
    for (const auto& o : offsets) {
        const long long px = xs + o[0], py = ys + o[1];
        if (px < 2 || px > nx - 3 || py < 2 || py > ny - 3) continue;
        const U dx = (U(8) * at(px + 1, py) - at(px + 2, py) - U(8) * at(px - 1, py) + at(px - 2, py)) / U(12);
        const U dy = (U(8) * at(px, py + 1) - at(px, py + 2) - U(8) * at(px, py - 1) + at(px, py - 2)) / U(12);
        const float fx = static_cast<float>(dx), fy = static_cast<float>(dy);
        sum += sqrtf(fx * fx + fy * fy);
        ++count;
    }
    r[i] = count > 0 ? sum / static_cast<float>(count) : nanf32();
}

template <class U, class T>
__global__ void post_proc_gradient(float* r, Variables<T, T>* var, dim3 screen_size, dim3 simulation_size, int id) {
    const Pixel p = pixel(screen_size);
    if (p.x >= p.w || p.y >= p.h) return;
    const long long nx = simulation_size.x, ny = simulation_size.y;
    const long long i = static_cast<long long>(p.y) * p.w + p.x;
    if (nx < 3 || ny < 3) {
        r[i] = nanf32();
        return;
    }
    // The cells under the pixel, or the one nearest its centre.
    auto range = [](long long q, long long w, long long n, long long& lo, long long& hi) {
        lo = static_cast<long long>(static_cast<U>(q * n) / static_cast<U>(w));
        hi = static_cast<long long>(static_cast<U>((q + 1) * n) / static_cast<U>(w));
        if (lo < 1) lo = 1;
        if (hi > n - 2) hi = n - 2;
        if (lo > hi) {
            long long c = static_cast<long long>(static_cast<U>(q * n) / static_cast<U>(w) + U(0.5));
            c = c < 1 ? 1 : (c > n - 2 ? n - 2 : c);
            lo = hi = c;
        }
    };
    long long x0, x1, y0, y1;
    range(p.x, p.w, nx, x0, x1);
    range(p.y, p.h, ny, y0, y1);
    const U* f = reinterpret_cast<const U*>(var->fields.data) + static_cast<long long>(id) * nx * ny;
    auto at = [&](long long x, long long y) { return f[y * nx + x]; };
    U sum = U(0);
    long long count = 0;
    for (long long y = y0; y <= y1; ++y)
        for (long long x = x0; x <= x1; ++x) {
            const U gx = (U(-3) * at(x - 1, y - 1) - U(10) * at(x - 1, y) - U(3) * at(x - 1, y + 1) +
                          U(3) * at(x + 1, y - 1) + U(10) * at(x + 1, y) + U(3) * at(x + 1, y + 1)) /
                         U(32);
            const U gy = (U(-3) * at(x - 1, y - 1) - U(10) * at(x, y - 1) - U(3) * at(x + 1, y - 1) +
                          U(3) * at(x - 1, y + 1) + U(10) * at(x, y + 1) + U(3) * at(x + 1, y + 1)) /
                         U(32);
            sum += gx * gx + gy * gy;
            ++count;
        }
    r[i] = count > 0 ? static_cast<float>(sum / static_cast<U>(count)) : nanf32();
}

template <class U, class T>
__global__ void post_proc_v_mag(float* r, Variables<T, T>* var, dim3 screen_size, dim3 simulation_size, int id) {
    const Pixel p = pixel(screen_size);
    if (inQuantityFrame(p)) return;
    long long xs, ys;
    cellOf<U>(p, simulation_size, xs, ys);
    const long long plane = static_cast<long long>(simulation_size.x) * simulation_size.y;
    const U* f = reinterpret_cast<const U*>(var->fields.data);
    r[static_cast<long long>(p.y) * p.w + p.x] = static_cast<float>(U(300) * f[id * plane + ys * simulation_size.x + xs]);
}

__global__ void test_suite(float* r, dim3 size) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < size.x && y < size.y) r[static_cast<std::size_t>(size.x) * y + x] = 0.0f;
}


// The compressed-layout kernels by pointer (two kernels share a name).
template <class U, class T>
constexpr void (*vMagCompressed)(float*, SystemVariables2D<T>*, dim3, dim3, int) = &post_proc_v_mag<U, T>;
template <class U, class T, bool fromLatest>
constexpr void (*grad3)(float*, SystemVariables2D<T>*, dim3, dim3, int) = &post_proc_grad3<U, T, fromLatest>;

template <class U, class T>
void launchDisplayQuantity(const LaunchConfig& cfg, float* r, SystemVariables2D<T>* var, dim3 screen, dim3 sim,
                           int id, int gradientPlane, GradientCopy copy) {
    if (id < 0 || id >= kFieldIdCount) return;
    if (id == 0 && copy == GradientCopy::Latest)
        device::launch<grad3<U, T, true>>(cfg.block, cfg.thread, r, var, screen, sim, gradientPlane);
    else if (id == 0)
        device::launch<grad3<U, T, false>>(cfg.block, cfg.thread, r, var, screen, sim, gradientPlane);
    else
        device::launch<vMagCompressed<U, T>>(cfg.block, cfg.thread, r, var, screen, sim, id);
    cudaDeviceSynchronize();
}

template void launchDisplayQuantity<float, float4>(const LaunchConfig&, float*, SystemVariables2D<float4>*, dim3,
                                                   dim3, int, int, GradientCopy);
template void launchDisplayQuantity<double, double4_32a>(const LaunchConfig&, float*,
                                                         SystemVariables2D<double4_32a>*, dim3, dim3, int, int,
                                                         GradientCopy);
template __global__ void post_proc_gradient<float, float4>(float*, Variables<float4, float4>*, dim3, dim3, int);
template __global__ void post_proc_gradient<double, double4_32a>(float*, Variables<double4_32a, double4_32a>*, dim3,
                                                                 dim3, int);
template __global__ void post_proc_v_mag<float, float4>(float*, Variables<float4, float4>*, dim3, dim3, int);
template __global__ void post_proc_v_mag<double, double4_32a>(float*, Variables<double4_32a, double4_32a>*, dim3, dim3,
                                                              int);
