// Collision and staging of one cell.
//
// Staging rule: velocity 0 and velocities 9-48 are written into the cell's own
// element of their population planes; the ring-1 velocities 1-8 are written
// into staging slot i-1 (f) and k+i-1 (g; k the table's batch width) at the
// cell they stream to. The periodic rule wraps the target in x and y; the
// clipped rule drops targets outside the lattice in x and wraps in y.
// Relaxation of one value: new = old + omega (eq - old), one fused multiply-add.
#pragma once

#include <cstdint>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/equilibrium/equilibrium.h"
#include "Simulation/Physics/GPU/model/generics/moments.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace model_detail {

// Target cell of velocity i from (x, y) (ring 1 for the staging; any ring for
// the full layout, whose lattices are at least 3 high, so one wrap in y
// suffices). Returns false when the clipped rule drops the value.
template <bool periodic, class T>
__device__ inline bool stagingTarget(int i, unsigned x, unsigned y, dim3 grid, unsigned& target) {
    const VecE<T> c = Pipeline2D::velocity<T>(i);
    const std::int32_t W = static_cast<std::int32_t>(grid.x);
    const std::int32_t H = static_cast<std::int32_t>(grid.y);
    std::int32_t xs = static_cast<std::int32_t>(x) + static_cast<std::int32_t>(c.x);
    std::int32_t ys = static_cast<std::int32_t>(y) + static_cast<std::int32_t>(c.y);
    if constexpr (periodic) {
        if (xs >= W) xs -= W;
        if (xs < 0) xs += W;
    } else {
        if (xs < 0 || xs > W - 1) return false;
    }
    if (ys < 0) ys += H;
    if (ys >= H) ys -= H;
    target = static_cast<unsigned>(ys * W + xs);
    return true;
}

template <class T>
__device__ inline T relax(T old, T eq, T omega) {
    return model_math::fmaT(omega, eq - old, old);
}

}  // namespace model_detail

// Regular form (constant-weight step): relaxes the cell's f (as read for its
// moments) and g (read again from the planes) towards the equilibrium of
// lambda with omega = beta_relaxation * alpha (product in double). Ring 1 goes
// to staging under the periodic rule, all writes through the shared tables.
template <class T, class S, class U, int N, int k>
__device__ inline void collideAndStage(S* const* f_dram, S* const* g_dram, S* const* f_dram_buffer,
                                       S* const* g_dram_buffer, const T (&f)[Pipeline2D::Q],
                                       T (&scratch)[Pipeline2D::Q], const T (&lambda)[4], const Properties<T>& props,
                                       const SystemVariables<U, N, k>* vars, scalar_arg_t<T> alpha, unsigned n,
                                       unsigned x, unsigned y, dim3 grid, const SolverParams* params) {
    (void)vars;
    (void)params;
    using model_detail::relax;
    const T omega = static_cast<T>(beta_relaxation * static_cast<double>(alpha));
    const T cg = model_detail::gShift(props);
    T (&g)[Pipeline2D::Q] = scratch;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) g[q] = static_cast<T>(g_dram[q][n]);
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        const T feq = _equilibriumFunction(lambda, props, i);
        unsigned target = 0;
        model_detail::stagingTarget<true, T>(i, x, y, grid, target);
        f_dram_buffer[i - 1][target] = static_cast<S>(relax(f[i], feq, omega));
        g_dram_buffer[i - 1][target] = static_cast<S>(relax(g[i], cg * feq, omega));
    }
    {
        const T feq = _equilibriumFunction(lambda, props, 0);
        f_dram[0][n] = static_cast<S>(relax(f[0], feq, omega));
        g_dram[0][n] = static_cast<S>(relax(g[0], cg * feq, omega));
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        const T feq = _equilibriumFunction(lambda, props, i);
        f_dram[i][n] = static_cast<S>(relax(f[i], feq, omega));
        g_dram[i][n] = static_cast<S>(relax(g[i], cg * feq, omega));
    }
}

// Dynamic-weight form: f and g are read again from the planes into the two
// scratch arrays; weights W_|cx| W_|cy| from thread t's column of ws;
// omega = alpha * beta. Ring 1 goes to the table's staging entries under the
// clipped rule; in-place values through the shared tables.
template <class T, class S, class U, int N, int k>
__device__ inline void collideAndStage(WeightRows<T> ws, S* const* f_dram, S* const* g_dram, const T (&lambda)[4],
                                       T (&fScratch)[Pipeline2D::Q], T (&gScratch)[Pipeline2D::Q],
                                       const Properties<T>& props, const SystemVariables<U, N, k>* vars,
                                       scalar_arg_t<T> alpha, unsigned n, unsigned x, unsigned y, dim3 grid,
                                       const SolverParams* params, unsigned t) {
    using model_detail::relax;
    const T omega = static_cast<T>(alpha) * static_cast<T>(params->beta);
    const T cg = model_detail::gShift(props);
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        fScratch[q] = static_cast<T>(f_dram[q][n]);
        gScratch[q] = static_cast<T>(g_dram[q][n]);
    }
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        const T feq = _equilibriumFunction(lambda, ws, props, i, t);
        unsigned target = 0;
        if (!model_detail::stagingTarget<false, T>(i, x, y, grid, target)) continue;
        planeOf(vars->distBuffer[i - 1])[target] = static_cast<S>(relax(fScratch[i], feq, omega));
        planeOf(vars->distBuffer[k + i - 1])[target] = static_cast<S>(relax(gScratch[i], cg * feq, omega));
    }
    {
        const T feq = _equilibriumFunction(lambda, ws, props, 0, t);
        f_dram[0][n] = static_cast<S>(relax(fScratch[0], feq, omega));
        g_dram[0][n] = static_cast<S>(relax(gScratch[0], cg * feq, omega));
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        const T feq = _equilibriumFunction(lambda, ws, props, i, t);
        f_dram[i][n] = static_cast<S>(relax(fScratch[i], feq, omega));
        g_dram[i][n] = static_cast<S>(relax(gScratch[i], cg * feq, omega));
    }
}

// Array form (wedge band cells): relaxes the given f and g towards feq and
// c_g feq with omega = a * beta. Order 0, 1-8 (clipped), 9-48; writes through
// the table's dist and distBuffer entries.
template <class T, class U, int N, int k>
__device__ inline void collideAndStage(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                       const T (&feq)[Pipeline2D::Q], const T (&lambda)[4], const Properties<T>& props,
                                       const SystemVariables<U, N, k>* vars, scalar_arg_t<T> a, unsigned n, unsigned x,
                                       unsigned y, dim3 grid, const SolverParams* params) {
    (void)lambda;
    using S = storage_scalar_t<U>;
    using model_detail::relax;
    const T omega = static_cast<T>(a) * static_cast<T>(params->beta);
    const T cg = model_detail::gShift(props);
    planeOf(vars->dist[0])[n] = static_cast<S>(relax(f[0], feq[0], omega));
    planeOf(vars->dist[Pipeline2D::Q])[n] = static_cast<S>(relax(g[0], cg * feq[0], omega));
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        unsigned target = 0;
        if (!model_detail::stagingTarget<false, T>(i, x, y, grid, target)) continue;
        planeOf(vars->distBuffer[i - 1])[target] = static_cast<S>(relax(f[i], feq[i], omega));
        planeOf(vars->distBuffer[k + i - 1])[target] = static_cast<S>(relax(g[i], cg * feq[i], omega));
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        planeOf(vars->dist[i])[n] = static_cast<S>(relax(f[i], feq[i], omega));
        planeOf(vars->dist[Pipeline2D::Q + i])[n] = static_cast<S>(relax(g[i], cg * feq[i], omega));
    }
}

// Replaces the cell's populations by the equilibrium of lambda (constant
// weights): f = feq, g = c_g feq. Ring 1 first (clipped, table's staging
// entries), then 0 and 9-48 in place through the shared tables. The incoming
// populations and the factor are not read.
template <class T, class S, class U, int N, int k>
__device__ inline void collideAndStageNOCOLLISION(S* const* f_dram, S* const* g_dram, T (&f)[Pipeline2D::Q],
                                                  T (&g)[Pipeline2D::Q], const T (&lambda)[4],
                                                  const Properties<T>& props, const SystemVariables<U, N, k>* vars,
                                                  scalar_arg_t<T> factor, unsigned n, unsigned x, unsigned y, dim3 grid,
                                                  const SolverParams* params) {
    (void)f;
    (void)g;
    (void)factor;
    (void)params;
    const T cg = model_detail::gShift(props);
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        unsigned target = 0;
        if (!model_detail::stagingTarget<false, T>(i, x, y, grid, target)) continue;
        const T feq = _equilibriumFunction(lambda, props, i);
        planeOf(vars->distBuffer[i - 1])[target] = static_cast<S>(feq);
        planeOf(vars->distBuffer[k + i - 1])[target] = static_cast<S>(cg * feq);
    }
    {
        const T feq = _equilibriumFunction(lambda, props, 0);
        f_dram[0][n] = static_cast<S>(feq);
        g_dram[0][n] = static_cast<S>(cg * feq);
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        const T feq = _equilibriumFunction(lambda, props, i);
        f_dram[i][n] = static_cast<S>(feq);
        g_dram[i][n] = static_cast<S>(cg * feq);
    }
}

// Writes the given f and g unchanged: 0 in place, 1-8 to staging (periodic),
// 9-48 in place, through the table's dist and distBuffer entries.
template <class T, class U, int N, int k>
__device__ inline void stage_nocollision(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                         const SystemVariables<U, N, k>* vars, unsigned n, unsigned x, unsigned y,
                                         dim3 grid) {
    using S = storage_scalar_t<U>;
    planeOf(vars->dist[0])[n] = static_cast<S>(f[0]);
    planeOf(vars->dist[Pipeline2D::Q])[n] = static_cast<S>(g[0]);
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        unsigned target = 0;
        model_detail::stagingTarget<true, T>(i, x, y, grid, target);
        planeOf(vars->distBuffer[i - 1])[target] = static_cast<S>(f[i]);
        planeOf(vars->distBuffer[k + i - 1])[target] = static_cast<S>(g[i]);
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        planeOf(vars->dist[i])[n] = static_cast<S>(f[i]);
        planeOf(vars->dist[Pipeline2D::Q + i])[n] = static_cast<S>(g[i]);
    }
}

// Cells inside a body: the callers pass f filled with not-a-number and a
// not-a-number state. Writes f_i and c_g f_i (not-a-number for that input) for
// 0 and 9-48 in place and for 1-8 to staging under the clipped rule. g, feq and
// the factor are not read.
template <class T, class U, int N, int k>
__device__ inline void collide_basic_slipBoundary(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                                  const T (&feq)[Pipeline2D::Q], const Properties<T>& props,
                                                  const SystemVariables<U, N, k>* vars, scalar_arg_t<T> factor, int x,
                                                  int y, dim3 grid, unsigned n) {
    (void)g;
    (void)feq;
    (void)factor;
    using S = storage_scalar_t<U>;
    const T cg = model_detail::gShift(props);
    planeOf(vars->dist[0])[n] = static_cast<S>(f[0]);
    planeOf(vars->dist[Pipeline2D::Q])[n] = static_cast<S>(cg * f[0]);
MODEL_UNROLL
    for (int i = 1; i <= Pipeline2D::kRing1; ++i) {
        unsigned target = 0;
        if (!model_detail::stagingTarget<false, T>(i, static_cast<unsigned>(x), static_cast<unsigned>(y), grid, target))
            continue;
        planeOf(vars->distBuffer[i - 1])[target] = static_cast<S>(f[i]);
        planeOf(vars->distBuffer[k + i - 1])[target] = static_cast<S>(cg * f[i]);
    }
MODEL_UNROLL
    for (int i = Pipeline2D::kRing1 + 1; i < Pipeline2D::Q; ++i) {
        planeOf(vars->dist[i])[n] = static_cast<S>(f[i]);
        planeOf(vars->dist[Pipeline2D::Q + i])[n] = static_cast<S>(cg * f[i]);
    }
}

// Writes v into the density, x velocity, y velocity and temperature planes of
// `fieldBuffer` at cell n (in that order).
// props, pair and params are not read.
template <class T, class U, int N, int k>
__device__ inline void stage_custom(scalar_arg_t<T> v, const SystemVariables<U, N, k>* vars,
                                    const Properties<T>& props, Vec2<T> pair, const SolverParams* params, unsigned n,
                                    dim3 grid) {
    (void)props;
    (void)pair;
    (void)params;
    using S = storage_scalar_t<U>;
    S* planes = planeOf(vars->fieldBuffer);
    const std::int32_t cell = static_cast<std::int32_t>(n);
    const std::int32_t P = static_cast<std::int32_t>(grid.x * grid.y);
    for (int p = plane::Density; p <= plane::Temperature; ++p) planes[address64(cell, p, P)] = static_cast<S>(v);
}
