// Band cells of the wedge bodies: the flow state at an image point outside the
// body (bilinear interpolation of the previous step's fields and their central
// differences) and the first-order reconstruction of the populations that
// arrived from inside the body.
#pragma once

#include <cstdint>
#include <type_traits>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/moments.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Fields of one cell with their gradients: rho, ux, uy, T, dux/dx, duy/dy,
// dux/dy + duy/dx, dT/dx, dT/dy; the tenth slot is not used.
template <class T>
struct Vec10 {
    T v[10];
};

namespace model_detail {
// Fields of cell (x, y) of the field planes F (rho, ux, uy, T) with
// differences over the linear neighbours c -/+ 1 and c -/+ W, clamped to the
// lattice's first and last cell. Compressed-layout form: central differences
// (halved); full-layout form: dux/dx and duy/dy doubled, the shear sum and the
// temperature differences unscaled.
template <bool fullForm, class T, class S>
__device__ inline Vec10<T> cellFieldsAt(const S* F, int x, int y, dim3 grid) {
    const std::int64_t W = grid.x;
    const std::int64_t P = W * grid.y;
    const std::int64_t c = y * W + x;
    const std::int64_t cl = c - 1 > 0 ? c - 1 : 0;
    const std::int64_t cr = c + 1 < P ? c + 1 : P - 1;
    const std::int64_t cd = c - W > 0 ? c - W : 0;
    const std::int64_t cu = c + W < P ? c + W : P - 1;
    auto at = [&](std::int64_t plane, std::int64_t cell) { return static_cast<T>(F[plane * P + cell]); };
    const T two = static_cast<T>(2);
    constexpr int rho = plane::Density, ux = plane::Vx, uy = plane::Vy, th = plane::Temperature;
    Vec10<T> r;
    r.v[0] = at(rho, c);
    r.v[1] = at(ux, c);
    r.v[2] = at(uy, c);
    r.v[3] = at(th, c);
    if constexpr (fullForm) {
        r.v[4] = two * (at(ux, cr) - at(ux, cl));
        r.v[5] = two * (at(uy, cu) - at(uy, cd));
        r.v[6] = (at(uy, cr) - at(uy, cl)) + (at(ux, cu) - at(ux, cd));
        r.v[7] = at(th, cr) - at(th, cl);
        r.v[8] = at(th, cu) - at(th, cd);
    } else {
        r.v[4] = (at(ux, cr) - at(ux, cl)) / two;
        r.v[5] = (at(uy, cu) - at(uy, cd)) / two;
        r.v[6] = ((at(uy, cr) - at(uy, cl)) + (at(ux, cu) - at(ux, cd))) / two;
        r.v[7] = (at(th, cr) - at(th, cl)) / two;
        r.v[8] = (at(th, cu) - at(th, cd)) / two;
    }
    r.v[9] = 0;
    return r;
}
}  // namespace model_detail

// Fields of cell (x, y) from the read copy `fields` of the compressed layout.
template <class T, class U, int N, int k>
__device__ inline Vec10<T> getCellFields(const SystemVariables<U, N, k>* vars, int x, int y, dim3 grid) {
    return model_detail::cellFieldsAt<false, T>(planeOf(vars->fields), x, y, grid);
}

// Fields of cell (x, y) from the read copy `fields` of the full layout.
template <class T, class U>
__device__ inline Vec10<T> getCellFields(const Variables<U, U>* vars, int x, int y, dim3 grid) {
    return model_detail::cellFieldsAt<true, T>(planeOf(vars->fields), x, y, grid);
}

// Bilinear weighting: bx by v(xf, yf) + ax by v(xc, yf) + bx ay v(xf, yc) + ax ay v(xc, yc).
template <class T, int N>
__device__ inline T interpoalte(T vff, T vcf, T vfc, T vcc, T ax, T bx, T ay, T by) {
    return bx * by * vff + ax * by * vcf + bx * ay * vfc + ax * ay * vcc;
}

namespace model_detail {

__device__ inline float ceilT(float v) { return ceilf(v); }
__device__ inline double ceilT(double v) { return ceil(v); }
__device__ inline float floorT(float v) { return floorf(v); }
__device__ inline double floorT(double v) { return floor(v); }

// Clamps an image coordinate into [0, count - 1] (a not-a-number coordinate
// goes to 0), so that every interpolation read stays inside the lattice.
template <class T>
__device__ inline T clampImage(T v, unsigned count) {
    const T hi = static_cast<T>(count - 1);
    v = v >= static_cast<T>(0) ? v : static_cast<T>(0);
    return v <= hi ? v : hi;
}

// Fields and gradients at the image point (xs, ys), bilinear over its four
// corners sampled in the order (xc, yf), (xc, yc), (xf, yc), (xf, yf).
template <class T, class Table>
__device__ inline Vec10<T> sampleImage(const Table* vars, T xs, T ys, dim3 grid) {
    xs = clampImage(xs, grid.x);
    ys = clampImage(ys, grid.y);
    const T xcT = ceilT(xs), xfT = floorT(xs), ycT = ceilT(ys), yfT = floorT(ys);
    const int xc = static_cast<int>(xcT), xf = static_cast<int>(xfT);
    const int yc = static_cast<int>(ycT), yf = static_cast<int>(yfT);
    T ax, bx, ay, by;
    if (xc == xf) {
        ax = 1;
        bx = 0;
    } else {
        ax = xs - xfT;
        bx = xcT - xs;
    }
    if (yc == yf) {
        ay = 1;
        by = 0;
    } else {
        ay = ys - yfT;
        by = ycT - ys;
    }
    const Vec10<T> cf = getCellFields<T>(vars, xc, yf, grid);
    const Vec10<T> cc = getCellFields<T>(vars, xc, yc, grid);
    const Vec10<T> fc = getCellFields<T>(vars, xf, yc, grid);
    const Vec10<T> ff = getCellFields<T>(vars, xf, yf, grid);
    Vec10<T> r;
    for (int i = 0; i < 10; ++i)
        r.v[i] = interpoalte<T, Pipeline2D::Q>(ff.v[i], cf.v[i], fc.v[i], cc.v[i], ax, bx, ay, by);
    return r;
}

// Interpolated fields at an image point with the free-slip velocity there.
template <class T>
struct ImageState {
    Vec10<T> s;  // fields and gradients at the image point
    T uxs, uys;  // velocity with its component along the displacement removed
};

// State at the image point (x + dx, y + dy): the interpolated fields, and the
// interpolated velocity with its component along d removed (free slip).
template <class T, class Table>
__device__ inline ImageState<T> imageState(const Table* vars, unsigned x, unsigned y, dim3 grid, T dx, T dy) {
    ImageState<T> r;
    r.s = sampleImage(vars, static_cast<T>(x) + dx, static_cast<T>(y) + dy, grid);
    const T ux = r.s.v[1];
    const T uy = r.s.v[2];
    const T kslip = (dx * ux + dy * uy) / (dx * dx + dy * dy);
    r.uxs = ux - dx * kslip;
    r.uys = uy - dy * kslip;
    return r;
}

// Makes an image state the band cell's own: fills props (rho, ux', uy', T, E)
// and writes rho, ux', uy', T into their planes of `fieldBuffer` and rho into
// plane 0.
template <class T, class Table>
__device__ inline void storeBandState(const Table* vars, Properties<T>& props, unsigned n, dim3 grid,
                                      const ImageState<T>& st) {
    const T rho = st.s.v[0];
    const T theta = st.s.v[3];
    const T uxs = st.uxs;
    const T uys = st.uys;
    const T C = static_cast<T>(CV_DEVICE);
    props.rho = rho;
    props.ux = uxs;
    props.uy = uys;
    props.theta = theta;
    props.E = rho * (uxs * uxs + uys * uys) + static_cast<T>(2) * C * rho * theta;

    auto* planes = planeOf(vars->fieldBuffer);
    using S = std::remove_pointer_t<decltype(planes)>;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;
    planes[plane::Density * P + n] = static_cast<S>(rho);
    planes[plane::Vx * P + n] = static_cast<S>(uxs);
    planes[plane::Vy * P + n] = static_cast<S>(uys);
    planes[plane::Temperature * P + n] = static_cast<S>(theta);
    // Plane 0 (compressed layout: the multiplier cache; full layout: the
    // pressure) takes the density as well. The store stays as part of the band
    // treatment's output; the step replaces it later in the same step (multiplier
    // store, pressure store), so it never outlives the step.
    static_assert(plane::Cache == 0 && planeFull::Pressure == 0);
    planes[n] = static_cast<S>(rho);
}

// Rebuilds the missing populations (f not-a-number: streamed from inside the
// body) from feq and the first-order non-equilibrium moments of the
// interpolated state s; (uxs, uys) is the free-slip velocity, weight(q) the
// lattice weight of velocity q. Negative results are set to 0. Populations
// that arrived from fluid cells keep their values, f and g alike.
// The full-layout form uses the divergence over 2 CV_DEVICE in the g moments
// (with the opposite sign in R0 and the second-order R terms), the mixed
// third-order moments without their factor 3, and halves the mixed terms of
// the expansion.
template <bool fullForm = false, class T, class Weight>
__device__ inline void reconstructBand(T (&f)[Pipeline2D::Q], T (&g)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q],
                                       const Vec10<T>& s, T uxs, T uys, const SolverParams* params, Weight weight) {
    const T rho = s.v[0], ux = s.v[1], uy = s.v[2], th = s.v[3];
    const T a = s.v[4], b = s.v[5], q = s.v[6], tx = s.v[7], ty = s.v[8];
    const T C = static_cast<T>(CV_DEVICE);
    const T c = (C + C) - static_cast<T>(SPACE);
    const T kappa = static_cast<T>(1) / (static_cast<T>(2) * static_cast<T>(params->beta));
    const T D = (a + b) / C;
    const T three = 3, six = 6, two = 2;
    const T krt = kappa * rho * th;
    const T ckrt = c * kappa * rho * th;

    const T Pxx = -krt * (a - D);
    const T Pyy = -krt * (b - D);
    const T Pxy = -krt * q;
    const T Qxxx = three * ux * Pxx - three * krt * tx;
    const T Qyyy = three * uy * Pyy - three * krt * ty;
    T Qxxy, Qxyy, R0, Rxx, Rxy, Ryy;
    if constexpr (fullForm) {
        const T Dg = (a + b) / (two * C);
        Qxxy = two * ux * Pxy + uy * Pxx - krt * ty;
        Qxyy = two * uy * Pxy + ux * Pyy - krt * tx;
        R0 = ckrt * Dg;
        Rxx = -ckrt * (th * a + two * uxs * tx + (two * th + uxs * uxs) * Dg);
        Rxy = -ckrt * (th * q + uxs * ty + uys * tx + uxs * uys * Dg);
        Ryy = -ckrt * (th * b + two * uys * ty + (two * th + uys * uys) * Dg);
    } else {
        Qxxy = six * ux * Pxy + three * uy * Pxx - three * krt * ty;
        Qxyy = six * uy * Pxy + three * ux * Pyy - three * krt * tx;
        R0 = -ckrt * D;
        Rxx = -ckrt * (th * a + two * uxs * tx - (two * th + uxs * uxs) * D);
        Rxy = -ckrt * (th * q + uxs * ty + uys * tx - uxs * uys * D);
        Ryy = -ckrt * (th * b + two * uys * ty - (two * th + uys * uys) * D);
    }
    const T Rx = uxs * R0 - ckrt * tx;
    const T Ry = uys * R0 - ckrt * ty;

    const T th2 = th * th;
    const T th3 = th2 * th;
    const T twoTh2 = two * th2;
    const T sixTh3 = six * th3;
    const T twoTh3 = two * th3;
    // Denominators of the mixed terms.
    const T mixed2 = fullForm ? twoTh2 : th2;
    const T mixed3 = fullForm ? sixTh3 : twoTh3;
    for (int i = 0; i < Pipeline2D::Q; ++i) {
        if (!model_math::isNaN(f[i])) continue;
        const VecE<T> e = Pipeline2D::velocity<T>(i);
        const T w = weight(i);
        const T fi = feq[i] + w * ((e.xx - th) * Pxx / twoTh2 + (e.yy - th) * Pyy / twoTh2 + e.xy * Pxy / mixed2 +
                                   Qxxx * (e.xx * e.x - three * th * e.x) / sixTh3 +
                                   Qxxy * (e.xx * e.y - th * e.y) / mixed3 +
                                   Qxyy * (e.yy * e.x - th * e.x) / mixed3 +
                                   Qyyy * (e.yy * e.y - three * th * e.y) / sixTh3);
        const T gi = c * th * feq[i] + w * (R0 + Rx * e.x / th + Ry * e.y / th + Rxx * (e.xx - th) / twoTh2 +
                                           Rxy * e.xy / mixed2 + Ryy * (e.yy - th) / twoTh2);
        f[i] = fi < static_cast<T>(0) ? static_cast<T>(0) : fi;
        g[i] = gi < static_cast<T>(0) ? static_cast<T>(0) : gi;
    }
}

}  // namespace model_detail
