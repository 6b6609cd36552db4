// Boundary treatments of the 2-D step kernels: the wall and inflow cases of the
// constant-weight step, and the wedge-shaped bodies (geometric wedge in its
// constant- and dynamic-weight forms, mask-driven wedge).
#pragma once

#include <cmath>
#include <cstdint>

#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Simulation/Physics/GPU/model/boundaries/adiabaticFirstOrder.h"
#include "Simulation/Physics/GPU/model/generics/full_layout.h"
#include "Simulation/Physics/GPU/model/model.h"
#include "Utils/lattice_layout.h"
#include "Utils/mask_word.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace model_detail {

__device__ inline float truncT(float v) { return truncf(v); }
__device__ inline double truncT(double v) { return trunc(v); }
__device__ inline float atanT(float v) { return atanf(v); }
__device__ inline double atanT(double v) { return atan(v); }
__device__ inline float sinT(float v) { return sinf(v); }
__device__ inline double sinT(double v) { return sin(v); }
__device__ inline float cosT(float v) { return cosf(v); }
__device__ inline double cosT(double v) { return cos(v); }

// Start multipliers (constant, x, y, energy) of the y walls held at the
// reference temperature: the equilibrium multipliers of density 1, velocity
// (1, 0) and temperature THETA0 under the constant weights, to six decimals.
inline constexpr double kWallStartLambda0 = -0.716959;
inline constexpr double kWallStartLambda1 = 1.431709;
inline constexpr double kWallStartLambda2 = -0.0;
inline constexpr double kWallStartLambda3 = 0.000695;

// A prescribed (or copied) wall state: equilibrium from the given start
// multipliers, multipliers and fields written, populations set to the
// equilibrium under the clipped placement rule.
template <class T, class S, class U, int N, int k>
__device__ inline void imposeWallState(T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q], T (&lambda)[4], S* const* f_dram,
                                       S* const* g_dram, T (&feq)[Pipeline2D::Q], const SystemVariables<U, N, k>* vars,
                                       Properties<T>& props, T rho, T ux, T uy, T theta, unsigned x, unsigned y,
                                       unsigned n, unsigned P, dim3 grid, const SolverParams* params) {
    const T C = static_cast<T>(CV_DEVICE);
    props.rho = rho;
    props.ux = ux;
    props.uy = uy;
    props.theta = theta;
    props.E = rho * (ux * ux + uy * uy) + static_cast<T>(2) * C * rho * theta;
    (void)equilibriumGenericDualFused(f_dram, g_dram, lambda, f, feq, vars, props, n, 0u);
    setMultipliers(vars->fieldBuffer, lambda, n, P);
    stage_fields(vars, props, Vec2<T>{0, 0}, n, 0u, grid, params);
    collideAndStageNOCOLLISION(f_dram, g_dram, f, g, lambda, props, vars, static_cast<T>(0), n, x, y, grid, params);
}

// Wedge geometry of the cell: relative position, inside and band flags (band:
// within bandWidth of a face, the rear or the nose). |yr| is formed in single
// precision in both builds.
template <class T>
struct WedgeGeometry {
    T xr, yr, ayr, L, h, s;
    bool inside, band;
};

template <class T>
__device__ inline WedgeGeometry<T> wedgeGeometry(unsigned x, unsigned y, dim3 grid, const SolverParams* params,
                                                 int bandWidth = 5) {
    WedgeGeometry<T> w;
    w.xr = static_cast<T>(x) - static_cast<T>(grid.x) * static_cast<T>(params->noseX);
    w.yr = static_cast<T>(y) - static_cast<T>(grid.y) * static_cast<T>(params->noseY);
    w.L = static_cast<T>(params->width);
    w.h = static_cast<T>(0.5) * static_cast<T>(params->height);
    w.s = model_math::absT(w.h / w.L);
    w.ayr = static_cast<T>(fabsf(static_cast<float>(w.yr)));
    const T edge = (w.xr / w.L) * w.h;
    const T band = static_cast<T>(bandWidth);
    w.inside = w.xr >= static_cast<T>(0) && w.xr <= w.L && w.ayr <= edge;
    w.band = w.inside && (edge - w.ayr < band || w.xr > w.L - band || w.xr < band);
    return w;
}

template <class T>
__device__ inline void zeroState(Properties<T>& props, T (&lambda)[4]) {
    props.rho = props.ux = props.uy = props.theta = props.E = 0;
    lambda[0] = lambda[1] = lambda[2] = lambda[3] = 0;
}

// Displacement from a band cell to its image point. A cell on the axis row of
// the wedge (yr = 0) is as near to one face as to the other: a rule that took
// only the upper face's image point would push the gas beside both faces in the
// upper face's direction and make a symmetric wedge give an asymmetric flow.
// Such a cell (`mirrored`) takes the mean of the states at (dx, dy) and at the
// mirror point (dx, -dy).
template <class T>
struct ImageRule {
    T dx, dy;
    bool mirrored;
};

// The rule of displacement d for a cell of geometry w: mirrored on the axis row
// unless d itself lies on the axis (nose and rear-face rules).
template <class T>
__device__ inline ImageRule<T> imageRule(const WedgeGeometry<T>& w, T dx, T dy) {
    return ImageRule<T>{dx, dy, w.yr == static_cast<T>(0) && dy != static_cast<T>(0)};
}

// Image state of a band cell under its rule; for a mirrored rule the mean of
// the two free-slip states, gradients included.
template <class T, class Table>
__device__ inline ImageState<T> bandImageState(const Table* vars, unsigned x, unsigned y, dim3 grid,
                                               const ImageRule<T>& d) {
    const ImageState<T> upper = imageState(vars, x, y, grid, d.dx, d.dy);
    if (!d.mirrored) return upper;
    const ImageState<T> lower = imageState(vars, x, y, grid, d.dx, -d.dy);
    const T half = static_cast<T>(0.5);
    ImageState<T> mean;
    for (int i = 0; i < 10; ++i) mean.s.v[i] = half * (upper.s.v[i] + lower.s.v[i]);
    mean.uxs = half * (upper.uxs + lower.uxs);
    mean.uys = half * (upper.uys + lower.uys);
    return mean;
}

// Lattice weights of a band cell's equilibrium and reconstruction: the
// constant weights.
template <class T>
struct ConstantBandWeights {
    __device__ void prepare(T) const {}
    template <class Table, class PT>
    __device__ Vec3<T> equilibrium(T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                   T (&feq)[Pipeline2D::Q], const Table* vars, const Properties<T>& props, unsigned n,
                                   PT P) const {
        (void)equilibriumGenericDual(lambda, props, n);
        return evalEquilibrium(f, g, feq, lambda, vars, props, n, P);
    }
    __device__ T weight(int q) const { return Pipeline2D::weight<T>(q); }
};

// Lattice weights of a band cell in the dynamic-weight step: the weights of the
// image temperature, which replace thread t's column of the block's weight rows
// ws and wsInv.
template <class T>
struct DynamicBandWeights {
    T (*ws)[WEIGHT_COLUMNS];
    T (*wsInv)[WEIGHT_COLUMNS];
    unsigned t;

    __device__ void prepare(T theta) const {
        const Vec4<T> W = _getWeights(theta);
        const T wv[4] = {W.x, W.y, W.z, W.w};
        for (int j = 0; j < 4; ++j) {
            ws[j][t] = wv[j];
            wsInv[j][t] = model_math::rcpRN(wv[j]);
        }
    }
    template <class Table, class PT>
    __device__ Vec3<T> equilibrium(T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                   T (&feq)[Pipeline2D::Q], const Table* vars, const Properties<T>& props, unsigned n,
                                   PT P) const {
        const WeightRows<T> rows = ws;
        (void)equilibriumGenericDual(lambda, rows, props, t);
        return evalEquilibrium(f, g, feq, lambda, rows, vars, props, n, P, t);
    }
    __device__ T weight(int q) const {
        const VecE<T> c = Pipeline2D::velocity<T>(q);
        return ws[weightRow(c.x)][t] * ws[weightRow(c.y)][t];
    }
};

// Rebuild of a band cell from its image rule: the image state becomes the
// cell's state (props, field planes), the equilibrium of that state is solved
// from the multipliers in lambda, f and g are loaded and feq filled, and the
// missing populations are reconstructed. Returns the statistics of the
// equilibrium evaluation.
template <bool fullForm, class T, class Table, class PT, class Weights>
__device__ inline Vec3<T> rebuildBandCell(T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                          T (&feq)[Pipeline2D::Q], Properties<T>& props, const Table* vars, unsigned x,
                                          unsigned y, unsigned n, PT P, dim3 grid, const SolverParams* params,
                                          const ImageRule<T>& rule, const Weights& weights) {
    const ImageState<T> st = bandImageState(vars, x, y, grid, rule);
    storeBandState(vars, props, n, grid, st);
    weights.prepare(props.theta);
    const Vec3<T> R = weights.equilibrium(lambda, f, g, feq, vars, props, n, P);
    reconstructBand<fullForm>(f, g, feq, st.s, props.ux, props.uy, params, [&](int q) { return weights.weight(q); });
    return R;
}

// Image rule of the constant-weight geometric wedge: the point one lattice unit
// outside the nearest face, with special positions behind the rear face, ahead
// of the nose and at the rear corners.
template <class T>
__device__ inline ImageRule<T> faceImageRule(const WedgeGeometry<T>& w) {
    // Foot point on the face y = s' x and the point one unit outside it (the
    // upper face for the axis row, whose rule mirrors it).
    const T sp = w.yr < static_cast<T>(0) ? -w.s : w.s;
    const T xi = truncT(w.xr);
    const T yi = truncT(w.yr);
    T t = (sp * yi + xi) / (static_cast<T>(1) + sp * sp);
    t = t < static_cast<T>(0) ? static_cast<T>(0) : (t > w.L ? w.L : t);
    T dx = t - xi;
    T dy = sp * t - yi;
    const T phi = atanT(sp);
    const T sg = model_math::signT(sp);
    dx = dx + sg * (-sinT(phi));
    dy = dy + sg * cosT(phi);

    // Special positions: behind the rear face, ahead of the nose, rear corners.
    const T L = w.L;
    if (w.xr > L - static_cast<T>(5) && w.ayr < w.h - static_cast<T>(5)) {
        dx = L - w.xr + static_cast<T>(1);
        dy = 0;
    } else if (w.xr > L - static_cast<T>(2)) {
        dx = L - w.xr + static_cast<T>(1);
        dy = 0;
    }
    if (w.yr == static_cast<T>(0) && w.xr < static_cast<T>(3)) {
        dx = -(w.xr + static_cast<T>(1));
        dy = 0;
    }
    // Rear corners: tested on |yr| (in the compute precision, as yr itself) so
    // that the lower corner gets the same rule as the upper one and a symmetric
    // wedge a symmetric flow.
    if (w.xr > L - static_cast<T>(3) && model_math::absT(w.yr) > truncT(w.h) - static_cast<T>(3)) {
        dx = L - w.xr + static_cast<T>(1);
        dy = 0;
    }
    return imageRule(w, dx, dy);
}

// The fixed image displacement (kFixedImageDx, +-slope) of the dynamic-weight
// and full-layout wedge forms (see wedge_images).
inline constexpr double kFixedImageDx = wedge_images::kFixedDx;
inline constexpr float kDynamicImageSlopeFloat = wedge_images::kDynamicSlopeFloat;
inline constexpr double kDynamicImageSlopeDouble = wedge_images::kDynamicSlopeDouble;
inline constexpr double kFullLayoutImageSlope = wedge_images::kFullLayoutSlope;

// Image rule of the fixed-displacement forms: (kFixedImageDx, +-slope) by the
// side of the axis, the same slope on both sides (mirrored on the axis row), or
// (5, 0) deep enough behind the rear face.
template <class T>
__device__ inline ImageRule<T> fixedImageRule(const WedgeGeometry<T>& w, T slope) {
    T dx = static_cast<T>(kFixedImageDx);
    T dy = w.yr >= static_cast<T>(0) ? slope : -slope;
    if (w.xr > w.L - static_cast<T>(5) && w.ayr <= (w.xr / w.L) * w.h - static_cast<T>(5)) {
        dx = static_cast<T>(wedge_images::kRearDx);
        dy = 0;
    }
    return imageRule(w, dx, dy);
}

}  // namespace model_detail

// Wall and inflow cases of the constant-weight step, tested in a fixed order;
// the first case whose cells contain (x, y) handles the cell and the function
// returns true. Returns false, having written nothing, when no case applies.
// The copy case reads its source populations from `copy`, the start-of-step
// copy of the source rows (so that the source cell's own writes in the same
// launch cannot be seen). Copy sources outside the lattice are clamped to it.
template <class T, class S, class U, int N, int k>
__device__ inline bool wall_boundaries(T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q], T (&lambda)[4], S* const* f_dram,
                                       S* const* g_dram, T (&feq)[Pipeline2D::Q], const SolverParams* params,
                                       const SystemVariables<U, N, k>* vars, Properties<T>& props, int x, int y,
                                       std::int64_t n, std::int64_t P, dim3 grid, const Pipeline2D::EdgeCopy<S>& copy) {
    const int W = static_cast<int>(grid.x);
    const int H = static_cast<int>(grid.y);
    const unsigned ux_ = static_cast<unsigned>(x), uy_ = static_cast<unsigned>(y);
    const unsigned un = static_cast<unsigned>(n), uP = static_cast<unsigned>(P);
    const T one = 1;
    const T vinf = static_cast<T>(v_inf_x);
    const T tmax = static_cast<T>(T_MAX);
    const T rhoRatio = static_cast<T>(1.0 / params->P_RATIO);
    const T tRatio = static_cast<T>(T_MAX / params->T_RATIO);
    const T theta0 = static_cast<T>(Pipeline2D::THETA0);
    auto impose = [&](T rho, T vx, T vy, T theta) {
        lambda[0] = lambda[1] = lambda[2] = lambda[3] = 0;
        model_detail::imposeWallState(f, g, lambda, f_dram, g_dram, feq, vars, props, rho, vx, vy, theta, ux_, uy_, un,
                                      uP, grid, params);
        return true;
    };
    const bool right = x > W - 4;
    const bool left = x < 3;
    const bool top = y > H - 4;

    // 1: inflow region of a nozzle case.
    if (nozzle_flow != 0 && !params->riemann) {
        if (nozzle::inflowCell(x, y, grid, params))
            return impose(one, static_cast<T>(nozzle::kInflowVelocity), 0, tmax);
    }
    // 2: prescribed x walls.
    if (boundary_id_x == 1 && (right || left)) return impose(rhoRatio, vinf, 0, tRatio);
    // 3: y walls copying the previous step's fields from four rows inside.
    if (boundary_id_y == 1 && (top || y < 4)) {
        int sy = top ? y - 4 : y + 4;
        sy = sy < 0 ? 0 : (sy > H - 1 ? H - 1 : sy);
        const S* F = planeOf(vars->fields);
        const std::int32_t src = sy * W + x;
        const std::int32_t P32 = static_cast<std::int32_t>(P);
        return impose(static_cast<T>(F[address64(src, plane::Density, P32)]),
                      static_cast<T>(F[address64(src, plane::Vx, P32)]),
                      static_cast<T>(F[address64(src, plane::Vy, P32)]),
                      static_cast<T>(F[address64(src, plane::Temperature, P32)]));
    }
    // 4: inflow on the left, prescribed state on the right.
    if (boundary_id_x == 2) {
        if (right) return impose(rhoRatio, vinf, 0, tRatio);
        if (left) return impose(one, vinf, 0, tmax);
    }
    // 5: y walls at the reference temperature, from fixed start multipliers.
    if (boundary_id_y == 2 && (top || y < 3)) {
        lambda[0] = static_cast<T>(model_detail::kWallStartLambda0);
        lambda[1] = static_cast<T>(model_detail::kWallStartLambda1);
        lambda[2] = static_cast<T>(model_detail::kWallStartLambda2);
        lambda[3] = static_cast<T>(model_detail::kWallStartLambda3);
        model_detail::imposeWallState(f, g, lambda, f_dram, g_dram, feq, vars, props, left ? one : rhoRatio, vinf,
                                      static_cast<T>(0), theta0, ux_, uy_, un, uP, grid, params);
        return true;
    }
    // 6: as 2.
    if (boundary_id_x == 3 && (right || left)) return impose(rhoRatio, vinf, 0, tRatio);
    // 7: y walls at the reference temperature.
    if (boundary_id_y == 3 && (top || y < 3)) return impose(one, vinf, 0, theta0);
    // 8: y walls copying the populations of a cell inside, unchanged.
    if (boundary_id_y == 4 && (top || y < 3)) {
        const int slot = top ? Pipeline2D::startCopyHighSlot(y, H) : Pipeline2D::startCopyLowSlot(y);
        Pipeline2D::loadStartOfStep(f, g, copy, slot, ux_);
        stage_nocollision(f, g, vars, un, ux_, uy_, grid);
        return true;
    }
    // 9: prescribed x walls, both at T_MAX / T_RATIO.
    if (boundary_id_x == 4) {
        if (right) return impose(rhoRatio, vinf, 0, tRatio);
        if (left) return impose(one, vinf, 0, tRatio);
    }
    return false;
}

// Geometric wedge, constant-weight form. Returns {inside, band}. A band cell
// gets its state from the image point one lattice unit outside the nearest
// face (special positions at the rear face, the nose and the rear corners;
// the mean of both faces' image points on the axis row), its multipliers from
// the equilibrium of that state (started from the cell's cache), its own
// populations with the missing ones rebuilt, and feq; R receives the
// statistics of the evaluation.
template <class T, class U, int N, int k>
__device__ inline Vec2<bool> wedge_freeslip_bc(Vec3<T>& R, T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                               T (&feq)[Pipeline2D::Q], Properties<T>& props,
                                               const SystemVariables<U, N, k>* vars, unsigned x, unsigned y, unsigned n,
                                               unsigned P, dim3 grid, const SolverParams* params) {
    const model_detail::WedgeGeometry<T> w = model_detail::wedgeGeometry<T>(x, y, grid, params);
    if (!w.band) {
        model_detail::zeroState(props, lambda);
        return Vec2<bool>{w.inside, false};
    }
    getMultipliers(vars->fields, lambda, n, P);
    R = model_detail::rebuildBandCell<false>(lambda, f, g, feq, props, vars, x, y, n, static_cast<std::int64_t>(P),
                                             grid, params, model_detail::faceImageRule(w),
                                             model_detail::ConstantBandWeights<T>{});
    return Vec2<bool>{true, true};
}

// Geometric wedge, dynamic-weight form: the same flags; a fixed displacement to
// the image point (rear-face rule only, no nose rule; both sides' mean on the
// axis row); the weights of the interpolated temperature replace thread t's
// column of ws and wsInv. Cells outside the band leave props and lambda as
// they are.
template <class T, class U, int N, int k>
__device__ inline Vec2<bool> wedge_freeslip_bc(T (*ws)[WEIGHT_COLUMNS], T (*wsInv)[WEIGHT_COLUMNS], Vec3<T>& R,
                                               T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                               T (&feq)[Pipeline2D::Q], Properties<T>& props,
                                               const SystemVariables<U, N, k>* vars, unsigned x, unsigned y, unsigned n,
                                               unsigned P, dim3 grid, const SolverParams* params, unsigned t) {
    // A cell outside the band keeps the moments and cached multipliers that the
    // kernel computed before the test: its regular path continues from them.
    const model_detail::WedgeGeometry<T> w = model_detail::wedgeGeometry<T>(x, y, grid, params);
    if (!w.band) return Vec2<bool>{w.inside, false};
    getMultipliers(vars->fields, lambda, n, P);

    T slope;
    if constexpr (std::is_same_v<T, float>) {
        slope = model_detail::kDynamicImageSlopeFloat;
    } else {
        slope = model_detail::kDynamicImageSlopeDouble;
    }
    R = model_detail::rebuildBandCell<false>(lambda, f, g, feq, props, vars, x, y, n, static_cast<std::int64_t>(P),
                                             grid, params, model_detail::fixedImageRule(w, slope),
                                             model_detail::DynamicBandWeights<T>{ws, wsInv, t});
    return Vec2<bool>{true, true};
}

// Mask-driven wedge (constant weights). Mask kind 1 with a normal index: a
// band cell whose image point is the cell moved by its normal; the no-normal
// index: a solid cell inside the body; anything else a
// fluid cell. (Odd kinds other than 1 with a normal are refused when the mask
// is loaded; should one reach the kernel it is treated as fluid.)
template <class T, class U, int N, int k>
__device__ inline Vec2<bool> wedge_freeslip_frommask(Vec3<T>& R, T (&lambda)[4], T (&f)[Pipeline2D::Q],
                                                     T (&g)[Pipeline2D::Q], T (&feq)[Pipeline2D::Q],
                                                     Properties<T>& props, const SystemVariables<U, N, k>* vars,
                                                     unsigned x, unsigned y, unsigned n, unsigned P, dim3 grid,
                                                     const SolverParams* params) {
    const std::int32_t word = vars->boundary_mask.data[n];
    const std::uint32_t kind = maskKind(word);
    const std::uint32_t m = maskNormalIndex(word);
    if (kind == 1 && m != kMaskNoNormal) {
        getMultipliers(vars->fields, lambda, n, P);
        const Vec2<float> normal = vars->normals.data[m];
        const model_detail::ImageRule<T> rule{static_cast<T>(normal.x), static_cast<T>(normal.y), false};
        R = model_detail::rebuildBandCell<false>(lambda, f, g, feq, props, vars, x, y, n,
                                                 static_cast<std::int64_t>(P), grid, params, rule,
                                                 model_detail::ConstantBandWeights<T>{});
        return Vec2<bool>{false, true};
    }
    model_detail::zeroState(props, lambda);
    return Vec2<bool>{m == kMaskNoNormal, false};
}

// Band width of the full-layout wedge.
inline constexpr int FULL_LAYOUT_WEDGE_BAND = 6;

// Geometric wedge, full-layout form: the flags with a band six cells wide; a
// band cell gets its state from the image point at a fixed displacement
// (-2.5, +-4.3333) (rear-face rule only, no nose rule; both sides' mean on the
// axis row), its multipliers from the equilibrium of that state started from
// `lambda` (the caller's cached multipliers), its own populations with the
// missing ones rebuilt (full-layout expansion), and feq. Cells outside the
// band keep props and lambda as they are.
template <class T, class U>
__device__ inline Vec2<bool> wedge_freeslip_bc(T (&lambda)[4], T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q],
                                               T (&feq)[Pipeline2D::Q], Properties<T>& props,
                                               const Variables<U, U>* vars, unsigned x, unsigned y, unsigned n,
                                               std::uint64_t P, dim3 grid, const SolverParams* params) {
    const model_detail::WedgeGeometry<T> w =
        model_detail::wedgeGeometry<T>(x, y, grid, params, FULL_LAYOUT_WEDGE_BAND);
    if (!w.band) return Vec2<bool>{w.inside, false};
    (void)model_detail::rebuildBandCell<true>(
        lambda, f, g, feq, props, vars, x, y, n, P, grid, params,
        model_detail::fixedImageRule(w, static_cast<T>(model_detail::kFullLayoutImageSlope)),
        model_detail::ConstantBandWeights<T>{});
    return Vec2<bool>{true, true};
}
