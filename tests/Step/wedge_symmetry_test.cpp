// The geometric wedge treats its two faces alike: in all three forms the band
// cells of a mirror-symmetric flow get mirror-image states, a symmetric wedge
// in a supersonic stream keeps the flow mirror-symmetric, and off the axis row
// and away from the rear corners every band cell is rebuilt bit for bit as by
// the earlier one-sided rules (kept below as the reference).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "tests/Step/full_layout_driver.h"
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

enum class Form { Constant, Dynamic, Full };

const char* formName(Form f) {
    return f == Form::Constant ? "constant weights" : (f == Form::Dynamic ? "dynamic weights" : "full layout");
}

// 48 x 32 lattice, nose at (12, 16) on a whole row, length 20, half height 8:
// band cells on the axis row behind the nose and at both rear corners.
constexpr unsigned kW = 48, kH = 32, kNoseX = 12, kNoseY = 16;

CaseValues wedgeCase() {
    CaseValues values;
    values.constants.v_inf_x = 0.3;
    values.params.noseX = static_cast<double>(kNoseX) / kW;
    values.params.noseY = static_cast<double>(kNoseY) / kH;
    values.params.width = 20;
    values.params.height = 16;
    values.params.beta = 0.9;
    values.params.variables[Density] = 1.2;
    values.params.variables[Temperature] = 300.0;
    values.params.variables[GasConstant] = 287.0;
    return values;
}

// Read-copy fields with structure in x and in a = y - noseY; symmetric: rho,
// ux, T even in a and uy odd (a mirror-symmetric flow); otherwise with terms
// of the wrong parity added, among them one that makes the x-velocity gradient
// along x differ between mirror points.
template <class Run>
void setFlow(Run& run, bool symmetric) {
    using T = typename decltype(run.field(plane::Density))::value_type;
    const unsigned P = kW * kH;
    std::vector<T> rho(P), ux(P), uy(P), th(P);
    const double odd = symmetric ? 0.0 : 1.0;
    for (unsigned n = 0; n < P; ++n) {
        const double x = n % kW, a = static_cast<double>(n / kW) - kNoseY;
        rho[n] = static_cast<T>(1 + 0.05 * std::sin(0.3 * x) + 0.04 * std::cos(0.45 * a) + odd * 0.02 * a / 8);
        ux[n] = static_cast<T>(0.3 + 0.03 * std::cos(0.2 * x) + 0.02 * a * a / 64 +
                               odd * 0.01 * a / 8 * (1 + 2 * x / kW));
        uy[n] = static_cast<T>(0.05 * a / 8 * (1 + 0.2 * std::sin(0.25 * x)) + odd * 0.01);
        th[n] = static_cast<T>(0.7 + 0.03 * std::sin(0.15 * x) + 0.02 * std::cos(0.6 * a) + odd * 0.01 * std::sin(a));
    }
    run.setField(plane::Density, rho);
    run.setField(plane::Vx, ux);
    run.setField(plane::Vy, uy);
    run.setField(plane::Temperature, th);
}

// Marks as missing (not-a-number f and g) every population that streamed into
// its cell from a cell inside the body.
template <class Run>
void markMissing(Run& run, const SolverParams& params) {
    using T = typename decltype(run.field(plane::Density))::value_type;
    const dim3 grid(kW, kH, 1);
    for (int q = 0; q < 49; ++q) {
        int cx, cy;
        velocityOf(q, cx, cy);
        std::vector<T> f = run.population(q), g = run.population(49 + q);
        for (unsigned n = 0; n < kW * kH; ++n) {
            const int sx = static_cast<int>(n % kW) - cx, sy = static_cast<int>(n / kW) - cy;
            if (sx < 0 || sy < 0 || sx >= static_cast<int>(kW) || sy >= static_cast<int>(kH)) continue;
            if (model_detail::wedgeGeometry<double>(sx, sy, grid, &params).inside) {
                f[n] = g[n] = std::numeric_limits<T>::quiet_NaN();
            }
        }
        run.setPopulation(q, f);
        run.setPopulation(49 + q, g);
    }
}

template <class T>
struct BandResult {
    Vec2<bool> flags{false, false};
    Properties<T> props{};
    T lambda[4] = {0, 0, 0, 0};
    T f[49] = {}, g[49] = {}, feq[49] = {};
    Vec3<T> R{};
};

// One call of the wedge form on cell (x, y); the full-layout form starts from
// zero multipliers (the compressed forms read their zero cache).
template <class T, class Table>
BandResult<T> callWedge(Form form, const Table* vars, const SolverParams& params, unsigned x, unsigned y) {
    BandResult<T> r;
    const unsigned n = y * kW + x, P = kW * kH;
    const dim3 grid(kW, kH, 1);
    if constexpr (std::is_same_v<Table, Variables<storage_vector_t<T>, storage_vector_t<T>>>) {
        r.flags = wedge_freeslip_bc(r.lambda, r.f, r.g, r.feq, r.props, vars, x, y, n, std::uint64_t{P}, grid,
                                    &params);
    } else if (form == Form::Dynamic) {
        static T ws[4][WEIGHT_COLUMNS], wsInv[4][WEIGHT_COLUMNS];
        r.flags = wedge_freeslip_bc(ws, wsInv, r.R, r.lambda, r.f, r.g, r.feq, r.props, vars, x, y, n, P, grid,
                                    &params, 0u);
    } else {
        r.flags = wedge_freeslip_bc(r.R, r.lambda, r.f, r.g, r.feq, r.props, vars, x, y, n, P, grid, &params);
    }
    return r;
}

int mirrorVelocity(int q) {
    int cx, cy;
    velocityOf(q, cx, cy);
    for (int m = 0; m < 49; ++m) {
        int mx, my;
        velocityOf(m, mx, my);
        if (mx == cx && my == -cy) return m;
    }
    return -1;
}

// Every band cell and its mirror cell (x, 2 noseY - y): the same density,
// temperature and x velocity, opposite y velocity, mirrored populations; on the
// axis row a y velocity of zero.
template <class T, class Table>
void expectMirrorPairs(Form form, const Table* vars, const SolverParams& params) {
    int pairs = 0, axis = 0;
    for (unsigned y = kNoseY; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) {
            const BandResult<T> up = callWedge<T>(form, vars, params, x, y);
            if (!up.flags.y) continue;
            const unsigned ym = 2 * kNoseY - y;
            SCOPED_TRACE(::testing::Message() << formName(form) << ", cell " << x << "," << y << " and " << x << ","
                                              << ym);
            const BandResult<T> down = callWedge<T>(form, vars, params, x, ym);
            ASSERT_TRUE(down.flags.y);
            const double tol = 1e-10;
            EXPECT_NEAR(down.props.rho, up.props.rho, tol);
            EXPECT_NEAR(down.props.theta, up.props.theta, tol);
            EXPECT_NEAR(down.props.ux, up.props.ux, tol);
            EXPECT_NEAR(down.props.uy, -up.props.uy, tol);
            for (int q = 0; q < 49; ++q) {
                const int m = mirrorVelocity(q);
                EXPECT_NEAR(down.f[m], up.f[q], tol * (1 + std::fabs(up.f[q]))) << "f " << q;
                EXPECT_NEAR(down.g[m], up.g[q], tol * (1 + std::fabs(up.g[q]))) << "g " << q;
            }
            if (y == kNoseY) {
                ++axis;
                EXPECT_NEAR(up.props.uy, 0.0, 1e-14);
            } else {
                ++pairs;
            }
        }
    EXPECT_GT(pairs, 40) << formName(form);
    EXPECT_GT(axis, 8) << formName(form);
}

TEST(WedgeSymmetry, BandCellsOfAMirrorSymmetricFlowAreMirrorImages) {
    LayerGuard guard;
    const CaseValues values = wedgeCase();
    {
        StepRun<double> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, true);
        markMissing(run, values.params);
        for (Form form : {Form::Constant, Form::Dynamic})
            expectMirrorPairs<double>(form, &run.memory().deviceVariables, values.params);
    }
    {
        FullRun<double> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, true);
        markMissing(run, values.params);
        expectMirrorPairs<double>(Form::Full, &run.memory().hostPtr, values.params);
    }
}

// The band-cell rules as they were before both faces were treated alike: the
// upper face's image point on the axis row, the rear-corner rule at the upper
// corner only, and (full layout) a lower displacement of -4.333. With
// Images::Both, the state is the mean of those at the image point and at its
// mirror point (dx, -dy), the axis-row rule.
namespace previous {

enum class Images { Upper, Both };

template <class T>
void faceDisplacement(const model_detail::WedgeGeometry<T>& w, T& dx, T& dy) {
    const T sp = w.yr < static_cast<T>(0) ? -w.s : w.s;
    const T xi = model_detail::truncT(w.xr);
    const T yi = model_detail::truncT(w.yr);
    T t = (sp * yi + xi) / (static_cast<T>(1) + sp * sp);
    t = t < static_cast<T>(0) ? static_cast<T>(0) : (t > w.L ? w.L : t);
    dx = t - xi;
    dy = sp * t - yi;
    const T phi = model_detail::atanT(sp);
    const T sg = model_math::signT(sp);
    dx = dx + sg * (-model_detail::sinT(phi));
    dy = dy + sg * model_detail::cosT(phi);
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
    if (w.xr > L - static_cast<T>(3) && w.yr > model_detail::truncT(w.h) - static_cast<T>(3)) {
        dx = L - w.xr + static_cast<T>(1);
        dy = 0;
    }
}

template <class T>
void fixedDisplacement(const model_detail::WedgeGeometry<T>& w, T up, T down, T& dx, T& dy) {
    dx = static_cast<T>(-2.5);
    dy = w.yr < static_cast<T>(0) ? down : up;
    if (w.xr > w.L - static_cast<T>(5) && w.ayr <= (w.xr / w.L) * w.h - static_cast<T>(5)) {
        dx = 5;
        dy = 0;
    }
}

// Fields and gradients at the point (x + dx, y + dy), and the velocity there
// with its component along d removed (free slip).
template <class T, class Table>
Vec10<T> slipState(const Table* vars, unsigned x, unsigned y, T dx, T dy, T& ux, T& uy) {
    const Vec10<T> s =
        model_detail::sampleImage(vars, static_cast<T>(x) + dx, static_cast<T>(y) + dy, dim3(kW, kH, 1));
    const T kslip = (dx * s.v[1] + dy * s.v[2]) / (dx * dx + dy * dy);
    ux = s.v[1] - dx * kslip;
    uy = s.v[2] - dy * kslip;
    return s;
}

// The band rebuild from displacement d: state at the image point (or the mean
// of both images) with free slip, equilibrium and evaluation (solve),
// reconstruction with weight(q).
template <bool fullForm, class T, class Table, class Solve, class Weight>
void rebuild(BandResult<T>& r, const Table* vars, const SolverParams& params, unsigned x, unsigned y, T dx, T dy,
             Images images, Solve solve, Weight weight) {
    Vec10<T> s = slipState(vars, x, y, dx, dy, r.props.ux, r.props.uy);
    if (images == Images::Both) {
        T ux, uy;
        const Vec10<T> m = slipState(vars, x, y, dx, -dy, ux, uy);
        for (int i = 0; i < 10; ++i) s.v[i] = (s.v[i] + m.v[i]) / 2;
        r.props.ux = (r.props.ux + ux) / 2;
        r.props.uy = (r.props.uy + uy) / 2;
    }
    r.props.rho = s.v[0];
    r.props.theta = s.v[3];
    r.props.E = r.props.rho * (r.props.ux * r.props.ux + r.props.uy * r.props.uy) +
                static_cast<T>(2) * static_cast<T>(CV_DEVICE) * r.props.rho * r.props.theta;
    solve();
    model_detail::reconstructBand<fullForm>(r.f, r.g, r.feq, s, r.props.ux, r.props.uy, &params, weight);
}

// The old form on cell (x, y); also reports the displacement it used.
template <class T, class Table>
BandResult<T> callWedge(Form form, const Table* vars, const SolverParams& params, unsigned x, unsigned y, T& dx,
                        T& dy, Images images = Images::Upper) {
    BandResult<T> r;
    const unsigned n = y * kW + x, P = kW * kH;
    const dim3 grid(kW, kH, 1);
    const bool full = form == Form::Full;
    const auto w = model_detail::wedgeGeometry<T>(x, y, grid, &params, full ? FULL_LAYOUT_WEDGE_BAND : 5);
    r.flags = Vec2<bool>{w.inside, w.band};
    dx = dy = 0;
    if (!w.band) return r;
    if constexpr (std::is_same_v<Table, Variables<storage_vector_t<T>, storage_vector_t<T>>>) {
        fixedDisplacement(w, static_cast<T>(4.3333), static_cast<T>(-4.333), dx, dy);
        rebuild<true>(
            r, vars, params, x, y, dx, dy, images,
            [&] {
                (void)equilibriumGenericDual(r.lambda, r.props, n);
                (void)evalEquilibrium(r.f, r.g, r.feq, r.lambda, vars, r.props, n, std::uint64_t{P});
            },
            [](int q) { return Pipeline2D::weight<T>(q); });
    } else if (form == Form::Dynamic) {
        getMultipliers(vars->fields, r.lambda, n, P);
        const T slope = std::is_same_v<T, float> ? static_cast<T>(4.3329997f) : static_cast<T>(4.332999885082245);
        fixedDisplacement(w, slope, -slope, dx, dy);
        static T ws[4][WEIGHT_COLUMNS];
        rebuild<false>(
            r, vars, params, x, y, dx, dy, images,
            [&] {
                const Vec4<T> W = _getWeights(r.props.theta);
                ws[0][0] = W.x;
                ws[1][0] = W.y;
                ws[2][0] = W.z;
                ws[3][0] = W.w;
                const WeightRows<T> rows = ws;
                (void)equilibriumGenericDual(r.lambda, rows, r.props, 0u);
                r.R = evalEquilibrium(r.f, r.g, r.feq, r.lambda, rows, vars, r.props, n, std::int64_t{P}, 0u);
            },
            [&](int q) {
                const VecE<T> c = Pipeline2D::velocity<T>(q);
                return ws[model_detail::weightRow(c.x)][0] * ws[model_detail::weightRow(c.y)][0];
            });
    } else {
        getMultipliers(vars->fields, r.lambda, n, P);
        faceDisplacement(w, dx, dy);
        rebuild<false>(
            r, vars, params, x, y, dx, dy, images,
            [&] {
                (void)equilibriumGenericDual(r.lambda, r.props, n);
                r.R = evalEquilibrium(r.f, r.g, r.feq, r.lambda, vars, r.props, n, std::int64_t{P});
            },
            [](int q) { return Pipeline2D::weight<T>(q); });
    }
    return r;
}

}  // namespace previous

template <class T>
bool sameBits(const BandResult<T>& a, const BandResult<T>& b) {
    auto same = [](const auto& u, const auto& v) { return std::memcmp(&u, &v, sizeof(u)) == 0; };
    return a.flags.x == b.flags.x && a.flags.y == b.flags.y && same(a.props.rho, b.props.rho) &&
           same(a.props.ux, b.props.ux) && same(a.props.uy, b.props.uy) && same(a.props.theta, b.props.theta) &&
           same(a.props.E, b.props.E) && same(a.lambda, b.lambda) && same(a.f, b.f) && same(a.g, b.g) &&
           same(a.feq, b.feq) && same(a.R.x, b.R.x) && same(a.R.y, b.R.y) && same(a.R.z, b.R.z);
}

// Every cell of an asymmetric flow; skipped only the cells whose rule changed:
// the axis-row cells with a displacement off the axis, the lower rear corner
// (constant weights) and the lower band of the full layout.
template <class T, class Table>
void expectUnchangedOffTheAxis(Form form, const Table* vars, const SolverParams& params) {
    const T L = static_cast<T>(params.width), h = static_cast<T>(0.5) * static_cast<T>(params.height);
    int compared = 0, lower = 0;
    for (unsigned y = 0; y < kH; ++y)
        for (unsigned x = 0; x < kW; ++x) {
            SCOPED_TRACE(::testing::Message() << formName(form) << ", cell " << x << "," << y);
            T dx, dy;
            const BandResult<T> before = previous::callWedge<T>(form, vars, params, x, y, dx, dy);
            const BandResult<T> now = callWedge<T>(form, vars, params, x, y);
            const T xr = static_cast<T>(static_cast<int>(x) - static_cast<int>(kNoseX));
            const int yr = static_cast<int>(y) - static_cast<int>(kNoseY);
            const bool axis = yr == 0 && dy != 0;
            const bool lowerCorner = form == Form::Constant && xr > L - 3 && -yr > std::trunc(h) - 3;
            const bool fullLower = form == Form::Full && yr < 0 && dy != 0;
            if (before.flags.y && (axis || lowerCorner || fullLower)) continue;
            EXPECT_TRUE(sameBits(before, now));
            if (before.flags.y) {
                ++compared;
                lower += yr < 0;
            }
        }
    EXPECT_GT(compared, 80) << formName(form);
    EXPECT_GT(lower, form == Form::Full ? 4 : 20) << formName(form);  // full layout: the rear-face rule only
}

template <class T>
void unchangedOffTheAxis() {
    LayerGuard guard;
    const CaseValues values = wedgeCase();
    {
        StepRun<T> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, false);
        markMissing(run, values.params);
        for (Form form : {Form::Constant, Form::Dynamic})
            expectUnchangedOffTheAxis<T>(form, &run.memory().deviceVariables, values.params);
    }
    {
        FullRun<T> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, false);
        markMissing(run, values.params);
        expectUnchangedOffTheAxis<T>(Form::Full, &run.memory().hostPtr, values.params);
    }
}

TEST(WedgeSymmetry, OffTheAxisRowAndTheRearCornersBandCellsAreRebuiltAsBefore) {
    {
        SCOPED_TRACE("float");
        unchangedOffTheAxis<float>();
    }
    {
        SCOPED_TRACE("double");
        unchangedOffTheAxis<double>();
    }
}

// On the axis row of a flow that is not symmetric, a band cell whose image
// point lies off the axis is rebuilt from the mean of the states at that point
// and at its mirror point: fields, gradients (among them the x-velocity
// gradient, which differs between the two points) and free-slip velocity.
template <class Table>
void expectAxisRowMeans(Form form, const Table* vars, const SolverParams& params) {
    int rebuilt = 0;
    for (unsigned x = kNoseX; x < kW; ++x) {
        SCOPED_TRACE(::testing::Message() << formName(form) << ", cell " << x << "," << kNoseY);
        double dx, dy;
        const BandResult<double> mean =
            previous::callWedge<double>(form, vars, params, x, kNoseY, dx, dy, previous::Images::Both);
        if (!mean.flags.y || dy == 0) continue;
        double ux, uy;
        const double gradUpper = previous::slipState(vars, x, kNoseY, dx, dy, ux, uy).v[4];
        const double gradLower = previous::slipState(vars, x, kNoseY, dx, -dy, ux, uy).v[4];
        ASSERT_GT(std::fabs(gradUpper - gradLower), 1e-4);
        const BandResult<double> now = callWedge<double>(form, vars, params, x, kNoseY);
        ++rebuilt;
        const double tol = 1e-12;
        EXPECT_NEAR(now.props.rho, mean.props.rho, tol);
        EXPECT_NEAR(now.props.ux, mean.props.ux, tol);
        EXPECT_NEAR(now.props.uy, mean.props.uy, tol);
        EXPECT_NEAR(now.props.theta, mean.props.theta, tol);
        for (int q = 0; q < 49; ++q) {
            EXPECT_NEAR(now.f[q], mean.f[q], tol * (1 + std::fabs(mean.f[q]))) << "f " << q;
            EXPECT_NEAR(now.g[q], mean.g[q], tol * (1 + std::fabs(mean.g[q]))) << "g " << q;
        }
    }
    EXPECT_GT(rebuilt, 0) << formName(form);
}

TEST(WedgeSymmetry, AxisRowBandCellsOfAnAsymmetricFlowTakeTheMeanOfBothImages) {
    LayerGuard guard;
    const CaseValues values = wedgeCase();
    {
        StepRun<double> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, false);
        markMissing(run, values.params);
        for (Form form : {Form::Constant, Form::Dynamic})
            expectAxisRowMeans(form, &run.memory().deviceVariables, values.params);
    }
    {
        FullRun<double> run(freshDir(), kW, kH, values);
        run.initialise();
        setFlow(run, false);
        markMissing(run, values.params);
        expectAxisRowMeans(Form::Full, &run.memory().hostPtr, values.params);
    }
}

// A symmetric wedge (nose on row 32 of 64 x 64, length 24, half height 6) in a
// uniform Mach 2 stream, 30 steps: the density stays mirror-symmetric about
// the nose row (y is periodic, so row y mirrors to (64 - y) mod 64), and cells
// inside the body (not-a-number) mirror cells inside it. The trigger lies above
// every deviation, so regular cells relax without the entropic root search:
// that search sums its terms in velocity order, which a mirror reorders, and
// in single precision in the constant-weight step, so it would leave
// differences of float rounding in either build that the wake then amplifies
// (about 5e-6 in the double build after 40 steps, with or without a wedge).
// Measured with it off: 9e-13 (constant weights) in double, 3.8e-6 and 2.5e-6
// in float; the one-sided rules give 4.2 and 0.57. With dynamic weights the
// first steps leave about 2e-11 (the stopping tolerance of the band cells'
// equilibrium solve, which ends on half-length updates), and the flow behind
// the wedge, where the cells now relax at their full positivity limit, carries
// it to 1.1e-8 after 30 steps; hence the two dynamic double rows.
template <class T>
double mirrorDifference(Weights weights, int steps) {
    LayerGuard guard;
    constexpr unsigned W = 64, H = 64, y0 = 32;
    CaseValues values;
    const double theta = Pipeline2D::THETA0;
    values.constants.T_MAX = theta;
    values.constants.v_inf_x = 2.0 * std::sqrt(Pipeline2D::kGamma * theta);
    values.constants.boundary_id_x = 2;
    values.constants.boundary_enable = true;
    values.constants.default_boundary = true;
    values.params.noseX = 0.25;
    values.params.noseY = 0.5;
    values.params.width = 24;
    values.params.height = 12;
    values.params.beta = 0.9;
    values.constants.beta_relaxation = 0.9;
    values.params.trigger = 1e30;
    StepRun<T> run(freshDir(), W, H, values);
    run.initialise(weights);
    for (int s = 0; s < steps; ++s) run.step(weights);
    EXPECT_TRUE(run.errors().empty());
    const std::vector<T> rho = run.field(plane::Density);
    double worst = 0;
    int finite = 0;
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
            const double a = rho[y * W + x], b = rho[((2 * y0 + H - y) % H) * W + x];
            EXPECT_EQ(std::isnan(a), std::isnan(b)) << x << "," << y;
            if (std::isnan(a) || std::isnan(b)) continue;
            ++finite;
            worst = std::max(worst, std::fabs(a - b) / std::fabs(a));
        }
    EXPECT_GT(finite, static_cast<int>(W * H) - 150);
    return worst;
}

TEST(WedgeSymmetry, SymmetricWedgeInASupersonicStreamGivesASymmetricFlow) {
    struct Case {
        Weights weights;
        bool single;
        int steps;
        double bound;
    };
    const Case cases[] = {
        {Weights::Constant, false, 30, 1e-9},
        {Weights::Dynamic, false, 5, 1e-9},
        {Weights::Dynamic, false, 30, 1e-7},
        {Weights::Constant, true, 30, 5e-5},
        {Weights::Dynamic, true, 30, 5e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.weights == Weights::Constant ? "constant" : "dynamic") << " weights, "
                                          << (c.single ? "float" : "double") << ", " << c.steps << " steps");
        const double d = c.single ? mirrorDifference<float>(c.weights, c.steps)
                                  : mirrorDifference<double>(c.weights, c.steps);
        EXPECT_LT(d, c.bound);
    }
}

}  // namespace
}  // namespace steptest
