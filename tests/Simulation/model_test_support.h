// Test support for the lattice model's device functions: device buffers, a
// small compressed-layout lattice, a generic per-thread test kernel, and a
// long double reference of the equilibrium.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Physics/GPU/model/model.h"
#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"

namespace model_test {

// Runs f(i) for every thread index i < count of a 1-D launch.
template <class F>
__global__ void forEachThread(F f, unsigned count) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < count) f(i);
}

template <class F>
void runThreads(unsigned count, F f, unsigned block = 64) {
    const unsigned blocks = (count + block - 1) / block;
    ASSERT_EQ((device::launch<forEachThread<F>>(dim3(blocks), dim3(block), f, count)), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Launches f once on one thread and reports the launch's synchronised status.
template <class F>
cudaError_t runOnceStatus(F f) {
    device::launch<forEachThread<F>>(dim3(1), dim3(1), f, 1u);
    return cudaDeviceSynchronize();
}

// A device array with host copies in and out.
template <class T>
struct DeviceArray {
    T* data = nullptr;
    std::size_t count = 0;
    explicit DeviceArray(std::size_t n) : count(n) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data), n * sizeof(T)), cudaSuccess);
    }
    DeviceArray(const std::vector<T>& v) : DeviceArray(v.size()) { upload(v); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
    ~DeviceArray() { cudaFree(data); }
    void upload(const std::vector<T>& v) {
        ASSERT_EQ(v.size(), count);
        ASSERT_EQ(cudaMemcpy(data, v.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> download() const {
        std::vector<T> v(count);
        EXPECT_EQ(cudaMemcpy(v.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }
};

// Per-precision names: the plane vector type of each compute precision.
template <class T>
struct Precision;
template <>
struct Precision<float> {
    using U = storage_vector_t<float>;
    static constexpr float tol = ERR_FP32_EQUILIBRIUM;
};
template <>
struct Precision<double> {
    using U = storage_vector_t<double>;
    static constexpr double tol = ERR_FP64_EQUILIBRIUM;
};

// A compressed-layout lattice of W x H cells on the device: 98 population
// planes, 16 staging planes, two stacks of 7 field planes and the table.
template <class T>
struct Lattice {
    using U = typename Precision<T>::U;
    using S = storage_scalar_t<U>;
    using Table = SystemVariables<U, 49, 8>;
    unsigned W, H, P;
    Table host{};            // host image of the device table
    Table* table = nullptr;  // device copy
    S** fTable = nullptr;    // device pointer tables (49 f, 49 g, 8 + 8 staging)
    S** gTable = nullptr;
    S** fStage = nullptr;
    S** gStage = nullptr;

    Lattice(unsigned w, unsigned h) : W(w), H(h), P(w * h) {
        for (int q = 0; q < 98; ++q) host.dist[q] = alloc(P);
        for (int j = 0; j < 16; ++j) host.distBuffer[j] = alloc(P);
        host.fields = alloc(7 * P);
        host.fieldBuffer = alloc(7 * P);
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&table), sizeof(Table)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(table, &host, sizeof(Table), cudaMemcpyHostToDevice), cudaSuccess);
        std::vector<S*> f(49), g(49), fs(8), gs(8);
        for (int q = 0; q < 49; ++q) {
            f[q] = planeOf(host.dist[q]);
            g[q] = planeOf(host.dist[49 + q]);
        }
        for (int j = 0; j < 8; ++j) {
            fs[j] = planeOf(host.distBuffer[j]);
            gs[j] = planeOf(host.distBuffer[8 + j]);
        }
        fTable = pointerTable(f);
        gTable = pointerTable(g);
        fStage = pointerTable(fs);
        gStage = pointerTable(gs);
    }
    Lattice(const Lattice&) = delete;
    Lattice& operator=(const Lattice&) = delete;
    ~Lattice() {
        for (int q = 0; q < 98; ++q) cudaFree(host.dist[q].data);
        for (int j = 0; j < 16; ++j) cudaFree(host.distBuffer[j].data);
        cudaFree(host.fields.data);
        cudaFree(host.fieldBuffer.data);
        cudaFree(table);
        cudaFree(fTable);
        cudaFree(gTable);
        cudaFree(fStage);
        cudaFree(gStage);
    }

    static Buffer<U> alloc(std::size_t scalars) {
        Buffer<U> b;
        const std::size_t vecs = (scalars + 3) / 4;
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&b.data), vecs * sizeof(U)), cudaSuccess);
        b.size = vecs * sizeof(U);
        b.type = DevicePure;
        return b;
    }
    static S** pointerTable(const std::vector<S*>& v) {
        S** d = nullptr;
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), v.size() * sizeof(S*)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(d, v.data(), v.size() * sizeof(S*), cudaMemcpyHostToDevice), cudaSuccess);
        return d;
    }

    // Whole-plane access from the host.
    static void fill(const Buffer<U>& b, std::size_t scalars, S value) {
        std::vector<S> v(scalars, value);
        ASSERT_EQ(cudaMemcpy(b.data, v.data(), scalars * sizeof(S), cudaMemcpyHostToDevice), cudaSuccess);
    }
    static std::vector<S> read(const Buffer<U>& b, std::size_t scalars) {
        std::vector<S> v(scalars);
        EXPECT_EQ(cudaMemcpy(v.data(), b.data, scalars * sizeof(S), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }
    static void write(const Buffer<U>& b, const std::vector<S>& v) {
        ASSERT_EQ(cudaMemcpy(b.data, v.data(), v.size() * sizeof(S), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Sets population q of f (g) at cell n.
    void setPopulation(int plane, unsigned n, S value) {
        ASSERT_EQ(cudaMemcpy(planeOf(host.dist[plane]) + n, &value, sizeof(S), cudaMemcpyHostToDevice), cudaSuccess);
    }
    void setCell(unsigned n, const std::array<S, 49>& f, const std::array<S, 49>& g) {
        for (int q = 0; q < 49; ++q) {
            setPopulation(q, n, f[q]);
            setPopulation(49 + q, n, g[q]);
        }
    }
    void fillAll(S value) {
        for (int q = 0; q < 98; ++q) fill(host.dist[q], P, value);
        for (int j = 0; j < 16; ++j) fill(host.distBuffer[j], P, value);
        fill(host.fields, 7 * P, value);
        fill(host.fieldBuffer, 7 * P, value);
    }
};

// ---------------------------------------------------------------------------
// Host reference of the equilibrium in long double.
struct Vel {
    int x, y;
};
inline std::array<Vel, 49> velocities() {
    std::array<Vel, 49> v{};
    std::array<VecE<double>, 49> e{};
    EXPECT_EQ(cudaMemcpyFromSymbol(e.data(), Pipeline2D::FP64::e, sizeof(e)), cudaSuccess);
    for (int q = 0; q < 49; ++q) v[q] = {static_cast<int>(e[q].x), static_cast<int>(e[q].y)};
    return v;
}
inline std::array<double, 49> constantWeights() {
    std::array<double, 49> w{};
    EXPECT_EQ(cudaMemcpyFromSymbol(w.data(), Pipeline2D::FP64::ws, sizeof(w)), cudaSuccess);
    return w;
}

// The second population's equilibrium share g = kG theta f, kG = 2 CV_DEVICE - SPACE:
// five energy degrees of freedom less the two translational directions of the
// 2-D lattice (p = rho theta, gamma = 1.4).
inline constexpr long double kG = 3.0L;

struct State {
    double rho, ux, uy, theta;
    // Total energy of the state with CV_DEVICE = 2.5.
    double E() const { return rho * (ux * ux + uy * uy) + 5.0 * rho * theta; }
};

// Moments (rho, jx, jy, E) of feq, energy basis |c|^2 + kG theta.
inline std::array<long double, 4> equilibriumMoments(const std::array<long double, 49>& feq, long double theta) {
    const auto v = velocities();
    std::array<long double, 4> m{};
    for (int q = 0; q < 49; ++q) {
        m[0] += feq[q];
        m[1] += feq[q] * v[q].x;
        m[2] += feq[q] * v[q].y;
        m[3] += feq[q] * (v[q].x * v[q].x + v[q].y * v[q].y + kG * theta);
    }
    return m;
}

inline std::array<long double, 49> referenceFeq(const std::array<long double, 4>& l, const std::array<long double, 49>& w) {
    const auto v = velocities();
    std::array<long double, 49> f{};
    for (int q = 0; q < 49; ++q) {
        const long double c2 = v[q].x * v[q].x + v[q].y * v[q].y;
        f[q] = w[q] * std::exp(l[0] + l[1] * v[q].x + l[2] * v[q].y + l[3] * c2);
    }
    return f;
}

// Newton iteration in long double with Gaussian elimination (partial pivoting).
inline std::array<long double, 4> referenceMultipliers(const State& s, const std::array<long double, 49>& w) {
    const auto v = velocities();
    const long double target[4] = {s.rho, s.rho * s.ux, s.rho * s.uy, s.E()};
    std::array<long double, 4> l{0, 0, 0, 0};
    for (int it = 0; it < 200; ++it) {
        const auto f = referenceFeq(l, w);
        long double J[4][5] = {};
        for (int q = 0; q < 49; ++q) {
            const long double phi[4] = {1, static_cast<long double>(v[q].x), static_cast<long double>(v[q].y),
                                        v[q].x * v[q].x + v[q].y * v[q].y + kG * s.theta};
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) J[i][j] += f[q] * phi[i] * phi[j];
                J[i][4] -= f[q] * phi[i];
            }
        }
        for (int i = 0; i < 4; ++i) J[i][4] += target[i];
        for (int c = 0; c < 4; ++c) {
            int p = c;
            for (int r = c + 1; r < 4; ++r)
                if (std::fabs(J[r][c]) > std::fabs(J[p][c])) p = r;
            for (int k = 0; k < 5; ++k) std::swap(J[c][k], J[p][k]);
            for (int r = c + 1; r < 4; ++r) {
                const long double m = J[r][c] / J[c][c];
                for (int k = c; k < 5; ++k) J[r][k] -= m * J[c][k];
            }
        }
        long double d[4];
        for (int r = 3; r >= 0; --r) {
            long double acc = J[r][4];
            for (int k = r + 1; k < 4; ++k) acc -= J[r][k] * d[k];
            d[r] = acc / J[r][r];
        }
        long double norm = 0;
        for (int i = 0; i < 4; ++i) {
            l[i] += d[i];
            norm += d[i] * d[i];
        }
        if (std::sqrt(norm) < 1e-17L) break;
    }
    return l;
}

inline std::array<long double, 49> constantWeightsLD() {
    const auto w = constantWeights();
    std::array<long double, 49> r{};
    for (int q = 0; q < 49; ++q) r[q] = w[q];
    return r;
}

// The 1-D weights of the dynamic model evaluated in long double with the
// single-precision coefficients.
inline std::array<long double, 4> referenceWeights1D(long double th) {
    const long double c1 = -static_cast<long double>(49.0f / 36.0f), c2 = 7.0f / 6.0f, c3 = -static_cast<long double>(5.0f / 12.0f);
    const long double c340 = 3.0f / 40.0f, c148 = 1.0f / 48.0f, c1180 = 1.0f / 180.0f;
    return {1 + th * c1 + th * th * c2 + th * th * th * c3, th * (0.75L - 0.8125L * th + th * (0.3125L * th)),
            th * (-c340 + th * 0.25L - th * th * 0.125L), th * (c1180 - th * c148 + th * th * c148)};
}

// Product weights W_|cx| W_|cy| of the dynamic model.
inline std::array<long double, 49> productWeights(const std::array<long double, 4>& W) {
    const auto v = velocities();
    std::array<long double, 49> w{};
    for (int q = 0; q < 49; ++q) w[q] = W[std::abs(v[q].x)] * W[std::abs(v[q].y)];
    return w;
}

// Sets beta_relaxation for one test and restores the initial value afterwards.
struct BetaRelaxation {
    explicit BetaRelaxation(double beta) {
        ModelStartupConstants c;
        c.beta_relaxation = beta;
        EXPECT_EQ(writeModelStartupConstants(c), cudaSuccess);
    }
    ~BetaRelaxation() { writeModelStartupConstants(ModelStartupConstants{}); }
};

}  // namespace model_test
