// The 2-D model on the full layout: agreement with the compressed layout from
// the same perturbed start, a uniform flow that stays put with pressure and
// Mach number in planes 0-1, a wedge run whose only not-a-number values lie
// inside the body, independence of block order and shape, and the entries'
// lattice checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "tests/Step/full_layout_driver.h"
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Smooth perturbation of f and g of every cell (a few percent at scale 1).
template <class Run>
void perturb(Run& run, double scale = 1.0) {
    const dim3 g = run.grid();
    for (int q = 0; q < 98; ++q) {
        auto p = run.population(q);
        for (unsigned y = 0; y < g.y; ++y)
            for (unsigned x = 0; x < g.x; ++x) {
                const double sx = std::sin(2 * kPi * x / g.x), cy = std::cos(2 * kPi * y / g.y);
                const double factor =
                    1.0 + scale * (q < 49 ? 0.05 * sx * cy + 0.01 * q / 49.0 * sx : 0.03 * cy);
                p[y * g.x + x] = static_cast<typename decltype(p)::value_type>(p[y * g.x + x] * factor);
            }
        run.setPopulation(q, p);
    }
}

// A smooth density variation of f and g together, and a stress mode of f,
// eps (cx^2 - cy^2) f_q, that changes no moment of a state at rest: every cell
// is off equilibrium in its stress only, the regime of the entropic root search.
template <class Run>
void shear(Run& run) {
    const dim3 g = run.grid();
    for (int q = 0; q < 98; ++q) {
        int cx, cy;
        velocityOf(q % 49, cx, cy);
        auto p = run.population(q);
        for (unsigned y = 0; y < g.y; ++y)
            for (unsigned x = 0; x < g.x; ++x) {
                const double sx = std::sin(2 * kPi * x / g.x), sy = std::cos(2 * kPi * y / g.y);
                double factor = 1.0 + 0.03 * sx * sy;
                if (q < 49) factor *= 1.0 + 0.01 * sx * (cx * cx - cy * cy);
                p[y * g.x + x] = static_cast<typename decltype(p)::value_type>(p[y * g.x + x] * factor);
            }
        run.setPopulation(q, p);
    }
}

float halfToFloat(std::uint32_t bits) {
    const std::uint16_t h = static_cast<std::uint16_t>(bits & 0xFFFFu);
    __half v;
    std::memcpy(&v, &h, sizeof(h));
    return __half2float(v);
}

// The four cached multipliers of cell n from the cache planes first (and first + 1).
template <class T>
void decodeCache(const std::vector<T>& first, const std::vector<T>& second, unsigned n, double (&lambda)[4]) {
    if constexpr (std::is_same_v<T, float>) {
        std::uint32_t w0, w1;
        std::memcpy(&w0, &first[n], 4);
        std::memcpy(&w1, &second[n], 4);
        lambda[0] = halfToFloat(w0);
        lambda[1] = halfToFloat(w0 >> 16);
        lambda[2] = halfToFloat(w1);
        lambda[3] = halfToFloat(w1 >> 16);
    } else {
        (void)second;
        std::uint64_t w;
        std::memcpy(&w, &first[n], 8);
        for (int i = 0; i < 4; ++i) lambda[i] = halfToFloat(static_cast<std::uint32_t>(w >> (16 * i)));
    }
}

// Gas variables whose density, temperature and gas constant give the pressure plane.
void setGas(SolverParams& p) {
    p.variables[Density] = 1.2;
    p.variables[Temperature] = 300.0;
    p.variables[GasConstant] = 287.0;
}

double expectedPressure(const SolverParams& p, double rho, double theta) {
    return 4.0 * rho * theta * p.variables[Density] * p.variables[Temperature] * p.variables[GasConstant];
}

// A case without wedge (the nose lies beyond the lattice) and without walls.
CaseValues openCase(double ux) {
    CaseValues values;
    values.constants.v_inf_x = ux;
    values.params.noseX = 2.0;
    setGas(values.params);
    return values;
}

template <class T>
double relTolerance() {
    return std::is_same_v<T, float> ? 2e-5 : 1e-11;
}

// From the same perturbed start, the full-layout step and the compressed step
// agree where no edge rule reaches: the fields of the cells that collided from
// identical inputs, and the populations that streamed only from such cells
// (the region shrinks by the stencil reach, 3 cells, per step on each side).
// The perturbation keeps every cell's positivity bound above 2 and the large
// trigger sends every cell to alpha = 2, the one relaxation both layouts define
// alike; the two Newton forms then differ only in whether their last update
// (below the tolerance) is applied.
template <class T>
void fullAgreesWithCompressed(double tol) {
    LayerGuard guard;
    constexpr unsigned W = 32, H = 8;
    CaseValues values = openCase(0.1);
    values.params.trigger = 1e9;
    const std::string dir = freshDir();
    StepRun<T> compressed(dir, W, H, values);
    compressed.initialise();
    perturb(compressed, 0.2);
    FullRun<T> full(dir + "full/", W, H, values);
    full.initialise();
    for (int q = 0; q < 98; ++q) full.setPopulation(q, compressed.population(q));
    // The same multiplier cache: compressed planes 0-1, full-layout planes 6-7.
    full.setField(6, compressed.field(0));
    if constexpr (std::is_same_v<T, float>) full.setField(7, compressed.field(1));

    for (int s = 1; s <= 2; ++s) {
        SCOPED_TRACE(::testing::Message() << "step " << s);
        compressed.step(Weights::Constant);
        full.step();
        ASSERT_TRUE(compressed.errors().empty());
        ASSERT_TRUE(full.errors().empty());
        const unsigned fieldLo = 3 * s, fieldHi = W - 1 - 3 * s;  // cells that collided from equal inputs
        const unsigned popLo = fieldLo + 3, popHi = fieldHi - 3;
        for (int p = 2; p <= 5; ++p) {
            const std::vector<T> a = compressed.field(p), b = full.field(p);
            for (unsigned n = 0; n < full.cells(); ++n) {
                const unsigned x = n % W;
                if (x < fieldLo || x > fieldHi) continue;
                ASSERT_NEAR(b[n], a[n], tol * (1 + std::fabs(a[n]))) << "field plane " << p << " cell " << n;
            }
        }
        const std::vector<T> c0 = compressed.field(0), c1 = compressed.field(1);
        const std::vector<T> f6 = full.field(6), f7 = full.field(7);
        for (unsigned n = 0; n < full.cells(); ++n) {
            const unsigned x = n % W;
            if (x < fieldLo || x > fieldHi) continue;
            double lc[4], lf[4];
            decodeCache(c0, c1, n, lc);
            decodeCache(f6, f7, n, lf);
            for (int i = 0; i < 4; ++i)  // one half-precision step apart at most
                ASSERT_NEAR(lf[i], lc[i], 1e-3 * (1 + std::fabs(lc[i]))) << "multiplier " << i << " cell " << n;
        }
        for (int q = 0; q < 98; ++q) {
            // A multiplier difference d moves feq_q by about d (1 + |c_q|^2) relative.
            int cx, cy;
            velocityOf(q % 49, cx, cy);
            const double rel = tol * (1 + cx * cx + cy * cy);
            const std::vector<T> a = compressed.population(q), b = full.population(q);
            for (unsigned n = 0; n < full.cells(); ++n) {
                const unsigned x = n % W;
                if (x < popLo || x > popHi) continue;
                ASSERT_NEAR(b[n], a[n], rel * std::fabs(a[n])) << "population " << q << " cell " << n;
            }
        }
    }
}

TEST(FullLayout2D, AgreesWithTheCompressedStepAwayFromTheEdges) {
    {
        SCOPED_TRACE("float");
        fullAgreesWithCompressed<float>(2e-5);
    }
    {
        SCOPED_TRACE("double");
        fullAgreesWithCompressed<double>(1e-11);
    }
}

// A cell at rest pushed far off equilibrium without changing its moments: a
// third-order skew of the rest, ring-1 and ring-2 axis populations (12 z, -4 z,
// z) that puts its entropy root above 2, and corner populations (+-3, +-3)
// raised so that they empty at alpha = 2.05 (balanced on the rest and ring-1
// axis populations). Its entropy still falls at the positivity bound (s1 < 0,
// s2 < 0), so both layouts relax it with alpha max = min(R.x, 2/beta) = R.x,
// about 2.05: for beta = 0.8 above 2, below 2/beta = 2.5.
template <class T>
void skewedCellRelaxesToItsBoundInBothLayouts() {
    LayerGuard guard;
    constexpr int W = 24, H = 8, cx0 = 12, cy0 = 4, cell = cy0 * W + cx0;
    constexpr double beta = 0.8, z = -0.011, emptiesAt = 2.05;
    CaseValues values = openCase(0.0);
    values.params.beta = beta;
    values.constants.beta_relaxation = beta;
    values.params.trigger = 1e-3;  // above the rounding of the cells at equilibrium, far below this cell's deviation
    const std::string dir = freshDir();
    StepRun<T> compressed(dir, W, H, values);
    compressed.initialise();
    FullRun<T> full(dir + "full/", W, H, values);
    full.initialise();
    full.setField(6, compressed.field(0));
    if constexpr (std::is_same_v<T, float>) full.setField(7, compressed.field(1));

    const double corner = compressed.population(48)[cell];  // (3, 3): all four corners alike at rest
    const double delta = corner / (emptiesAt - 1);
    std::vector<double> f(49), feq(49);
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = compressed.population(q);
        if (q < 49) {
            int cx, cy;
            velocityOf(q, cx, cy);
            const int ax = std::abs(cx), ay = std::abs(cy);
            double d = 0;
            if (ax + ay == 0) d = 12 * z + 68 * delta;
            if (ax + ay == 1) d = -4 * z - 18 * delta;
            if (ax + ay == 2 && ax != ay) d = z;
            if (ax == 3 && ay == 3) d = delta;
            feq[q] = p[cell];
            p[cell] = static_cast<T>(p[cell] + d);
            f[q] = p[cell];
        }
        compressed.setPopulation(q, p);
        full.setPopulation(q, p);
    }

    compressed.step(Weights::Constant);
    ::testing::internal::CaptureStdout();
    full.step();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(compressed.errors().empty());
    ASSERT_TRUE(full.errors().empty());
    // alpha is the positivity bound, which follows the corners' equilibrium: the
    // two layouts' equilibrium solves end within their stopping tolerance, about
    // 3e-8 apart in alpha in the double build.
    const double tol = std::is_same_v<T, float> ? 2e-5 : 1e-6;
    for (int q = 0; q < 98; ++q) {
        int cx, cy;
        velocityOf(q % 49, cx, cy);
        const int target = (cy0 + cy) * W + cx0 + cx;
        const double a = compressed.population(q)[target], b = full.population(q)[target];
        EXPECT_NEAR(b, a, tol * (1 + cx * cx + cy * cy) * std::fabs(a)) << "population " << q;
        if (q == 7) {  // (1, 0): omega = alpha beta with alpha above 2, below the bound 2.05
            const double omega = (a - f[q]) / (feq[q] - f[q]);
            EXPECT_GT(omega, 2 * beta * 1.01);
            EXPECT_LT(omega, beta * emptiesAt);
        }
    }
}

TEST(FullLayout2D, BetaBelowOneLetsBothLayoutsRelaxBeyondTwoUpToThePositivityBound) {
    {
        SCOPED_TRACE("float");
        skewedCellRelaxesToItsBoundInBothLayouts<float>();
    }
    {
        SCOPED_TRACE("double");
        skewedCellRelaxesToItsBoundInBothLayouts<double>();
    }
}

// A uniform flow keeps its populations and fields; planes 0-1 hold pressure and
// Mach number, the cache (planes 6-7) the multipliers of the state.
template <class T>
void uniformFlowStaysPut(double ux) {
    LayerGuard guard;
    constexpr unsigned W = 20, H = 10;
    const CaseValues values = openCase(ux);
    FullRun<T> run(freshDir(), W, H, values);
    run.initialise();
    const std::vector<T> f0 = run.allPopulations();
    const std::vector<T> cache0 = run.field(6), cache0b = run.field(7);
    for (int s = 0; s < 3; ++s) run.step();
    ASSERT_TRUE(run.errors().empty());
    const double theta = Pipeline2D::THETA0;
    const double expected[6] = {expectedPressure(values.params, 1.0, theta), ux / std::sqrt(1.4 * theta), 1.0, ux,
                                0.0, theta};
    for (int p = 0; p <= 5; ++p) {
        const std::vector<T> plane = run.field(p);
        for (unsigned n = 0; n < run.cells(); ++n)
            ASSERT_NEAR(plane[n], expected[p], relTolerance<T>() * (1 + std::fabs(expected[p])))
                << "field plane " << p << " cell " << n;
    }
    // Newton restarts from the half-precision cache every step.
    const double popTol = std::is_same_v<T, float> ? 3e-4 : 1e-11;
    const std::vector<T> f1 = run.allPopulations();
    for (std::size_t i = 0; i < f0.size(); ++i)
        ASSERT_NEAR(f1[i], f0[i], popTol * std::fabs(f0[i])) << "population element " << i;
    const unsigned regular = W / 2 + W * (H / 2);
    double l0[4], l1[4];
    decodeCache(cache0, cache0b, regular, l0);
    decodeCache(run.field(6), run.field(7), regular, l1);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(l1[i], l0[i], 1e-3 * (1 + std::fabs(l0[i]))) << "multiplier " << i;
    // The x multiplier follows the flow (about ux / theta), not the pressure.
    if (ux > 0)
        EXPECT_NEAR(l1[1], ux / theta, 0.1 * ux / theta);
    else
        EXPECT_NEAR(l1[1], 0.0, 1e-3);
}

TEST(FullLayout2D, UniformFlowStaysPutWithPressureAndMachInPlanesZeroAndOne) {
    for (double ux : {0.0, 0.2}) {
        SCOPED_TRACE(ux);
        uniformFlowStaysPut<float>(ux);
        uniformFlowStaysPut<double>(ux);
    }
}

// Geometry of the test wedge (band six cells wide), evaluated on the host.
struct WedgeCell {
    bool inside, band;
};
WedgeCell wedgeCell(const SolverParams& p, unsigned W, unsigned H, unsigned x, unsigned y) {
    const double xr = x - W * p.noseX, yr = y - H * p.noseY;
    const double L = static_cast<double>(p.width), h = 0.5 * static_cast<double>(p.height);
    const double edge = xr / L * h;
    const bool inside = xr >= 0 && xr <= L && std::fabs(yr) <= edge;
    return {inside, inside && (edge - std::fabs(yr) < 6 || xr > L - 6 || xr < 6)};
}

CaseValues wedgeCase() {
    CaseValues values = openCase(0.3);
    values.params.noseX = 0.25;
    values.params.noseY = 0.5;
    values.params.width = 30;
    values.params.height = 24;
    return values;
}

// Inside cells outside the band carry not-a-number fields, from the initial
// state on (density to temperature) and after a step in every field plane,
// pressure and Mach number included; every other cell, band cells included,
// stays finite, with the pressure and Mach number of its own density, velocity
// and temperature in planes 0-1; not-a-number populations occur only in cells
// inside the body (the band receives them from inside and rebuilds them).
template <class T>
void wedgeRunKeepsTheBandFinite() {
    LayerGuard guard;
    constexpr unsigned W = 64, H = 40;
    const CaseValues values = wedgeCase();
    FullRun<T> run(freshDir(), W, H, values);
    run.initialise();
    // The initial state: the band cells already carry the finite fields that
    // the first step's band reconstruction reads at their image points.
    const std::vector<T> initial = run.fieldsAll();
    for (unsigned n = 0; n < run.cells(); ++n) {
        const WedgeCell c = wedgeCell(values.params, W, H, n % W, n / W);
        for (int p = 2; p <= 5; ++p) {
            const T v = initial[static_cast<std::size_t>(p) * run.cells() + n];
            ASSERT_EQ(std::isnan(v), c.inside && !c.band) << "initial field plane " << p << " cell " << n;
            ASSERT_FALSE(std::isinf(v)) << "initial field plane " << p << " cell " << n;
        }
    }
    ::testing::internal::CaptureStdout();  // cells limited by positivity print their index
    for (int s = 0; s < 3; ++s) run.step();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.errors().empty());
    int inside = 0, band = 0;
    const std::vector<T> fields = run.fieldsAll();
    const std::vector<T> pops = run.allPopulations();
    for (unsigned n = 0; n < run.cells(); ++n) {
        const WedgeCell c = wedgeCell(values.params, W, H, n % W, n / W);
        inside += c.inside && !c.band;
        band += c.band;
        double v[6];
        for (int p = 0; p <= 5; ++p) {
            v[p] = fields[static_cast<std::size_t>(p) * run.cells() + n];
            ASSERT_EQ(std::isnan(v[p]), c.inside && !c.band) << "field plane " << p << " cell " << n;
            if (!c.inside || c.band) {
                ASSERT_TRUE(std::isfinite(v[p])) << "field plane " << p << " cell " << n;
            }
        }
        const unsigned x = n % W;
        if ((!c.inside || c.band) && x >= 3 && x < W - 3) {  // edge columns write no fields
            const double pressure = expectedPressure(values.params, v[2], v[5]);
            EXPECT_NEAR(v[0], pressure, relTolerance<T>() * pressure) << "cell " << n;
            EXPECT_NEAR(v[1], std::hypot(v[3], v[4]) / std::sqrt(1.4 * v[5]), relTolerance<T>()) << "cell " << n;
        }
        if (c.inside) continue;
        for (int q = 0; q < 98; ++q)
            ASSERT_TRUE(std::isfinite(pops[static_cast<std::size_t>(q) * run.cells() + n]))
                << "population " << q << " cell " << n;
    }
    EXPECT_GT(inside, 20);
    EXPECT_GT(band, 40);
}

TEST(FullLayout2D, WedgeRunKeepsBandCellsFiniteAndOnlyInsideCellsNotANumber) {
    {
        SCOPED_TRACE("float");
        wedgeRunKeepsTheBandFinite<float>();
    }
    {
        SCOPED_TRACE("double");
        wedgeRunKeepsTheBandFinite<double>();
    }
}

// The three columns at either edge stream the populations of a cell further
// inside (x + 3 on the left, x - 4 on the right) as they stood before the step,
// unchanged; what would leave the lattice in x is dropped, y wraps.
template <class T>
void edgeColumnsStreamTheirSources() {
    LayerGuard guard;
    constexpr unsigned W = 16, H = 8;
    FullRun<T> run(freshDir(), W, H, openCase(0.1));
    run.initialise();
    perturb(run);
    const std::vector<T> before = run.allPopulations();
    ::testing::internal::CaptureStdout();
    run.step();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.errors().empty());
    expectEdgeColumnsStreamTheirSources(before, run.allPopulations(), W, H, LeavingX::Dropped);
}

TEST(FullLayout2D, EdgeColumnsStreamTheStartOfStepPopulationsOfTheirSources) {
    {
        SCOPED_TRACE("float");
        edgeColumnsStreamTheirSources<float>();
    }
    {
        SCOPED_TRACE("double");
        edgeColumnsStreamTheirSources<double>();
    }
}

// A regular cell far from equilibrium in one population (three times its
// equilibrium share) has a positivity bound below 2 beta: its relaxation factor
// keeps every population of the step non-negative.
template <class T>
void positivityLimitsTheRegularRelaxation() {
    LayerGuard guard;
    constexpr unsigned W = 16, H = 8;
    CaseValues values = openCase(0.0);
    values.params.beta = 0.95;  // 2 beta = 1.9
    FullRun<T> run(freshDir(), W, H, values);
    run.initialise();
    const unsigned cell = 4 * W + 8;
    constexpr int q = 45;  // (3, 0), a small ring-3 share
    std::vector<T> p = run.population(q);
    p[cell] *= 3;
    run.setPopulation(q, p);
    ::testing::internal::CaptureStdout();
    run.step();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.errors().empty());
    EXPECT_NE(out.find(std::to_string(cell) + " \n"), std::string::npos) << out;  // limited by positivity
    const std::vector<T> after = run.allPopulations();
    for (std::size_t i = 0; i < after.size(); ++i) ASSERT_GE(after[i], 0) << "population element " << i;
}

TEST(FullLayout2D, PositivityBoundBelowTwoBetaKeepsPopulationsNonNegative) {
    {
        SCOPED_TRACE("float");
        positivityLimitsTheRegularRelaxation<float>();
    }
    {
        SCOPED_TRACE("double");
        positivityLimitsTheRegularRelaxation<double>();
    }
}

// A wedge band cell whose positivity bound is at least 2 relaxes its rebuilt
// populations towards the equilibrium of its rebuilt state with omega = 2 beta
// (formed in double precision), whatever its entropic factor would be.
template <class T>
void bandCellRelaxesWithTwiceBeta() {
    LayerGuard guard;
    constexpr unsigned W = 64, H = 40, P = W * H;
    CaseValues values = wedgeCase();  // nose (16, 20), length 30, half height 12
    values.constants.v_inf_x = 0.1;   // slow enough for a positivity bound above 2
    values.params.beta = 0.8;
    FullRun<T> run(freshDir(), W, H, values);
    run.initialise();
    const unsigned x = 26, y = 23, n = y * W + x;  // xr 10, yr 3: one cell inside the upper face
    // The band cell's rebuilt populations and equilibrium, as the step forms them.
    auto& vars = run.memory().hostPtr;
    T lambda[4], f[49], g[49], feq[49];
    getMultipliers(multiplierCache(vars.fields, P), lambda, n, P);
    Properties<T> props{};
    const Vec2<bool> flags = wedge_freeslip_bc(lambda, f, g, feq, props, &vars, x, y, n, std::uint64_t{P},
                                               dim3(W, H, 1), &values.params);
    ASSERT_TRUE(flags.x && flags.y);
    const Vec3<T> R = evalEquilibriumNOLOAD(f, feq, lambda, props);
    ASSERT_GE(R.x, 2);
    ::testing::internal::CaptureStdout();
    run.step();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.errors().empty());
    const double omega = 2 * values.params.beta;
    double moved = 0;
    for (int q = 0; q < 49; ++q) {
        int cx, cy;
        velocityOf(q, cx, cy);
        const unsigned target = (y + cy) * W + x + cx;
        const double expected = std::fma(omega, static_cast<double>(feq[q]) - f[q], static_cast<double>(f[q]));
        const double got = run.population(q)[target];
        EXPECT_NEAR(got, expected, relTolerance<T>() * std::fabs(expected)) << "velocity " << q;
        moved = std::max(moved, std::fabs(static_cast<double>(feq[q]) - f[q]) / feq[q]);
    }
    EXPECT_GT(moved, 1e-3);  // the cell is far enough from its equilibrium to show omega
}

TEST(FullLayout2D, BandCellRelaxesWithTwiceBeta) {
    {
        SCOPED_TRACE("float");
        bandCellRelaxesWithTwiceBeta<float>();
    }
    {
        SCOPED_TRACE("double");
        bandCellRelaxesWithTwiceBeta<double>();
    }
}

// Edge columns, wedge band and inside cells and a perturbed flow under several
// block orders and shapes (some overhanging the lattice): bit-identical planes.
template <class T>
void blockOrderAndShapeInvariance() {
    LayerGuard guard;
    const CaseValues values = wedgeCase();
    struct Run {
        device::BlockOrder order;
        std::uint64_t seed;
        dim3 threads;
    };
    const Run runs[] = {
        {device::BlockOrder::Forward, 0, dim3(16, 8, 1)},
        {device::BlockOrder::Reverse, 0, dim3(8, 8, 1)},
        {device::BlockOrder::Shuffled, 7, dim3(7, 9, 1)},
        {device::BlockOrder::Shuffled, 11, dim3(64, 1, 1)},
        {device::BlockOrder::Forward, 0, dim3(1, 5, 1)},
    };
    std::vector<T> refPop, refFields;
    for (const Run& r : runs) {
        SCOPED_TRACE(::testing::Message() << "block " << r.threads.x << "x" << r.threads.y << " order "
                                          << static_cast<int>(r.order));
        device::setBlockOrder(r.order, r.seed);
        FullRun<T> run(freshDir(), 56, 40, values, r.threads);
        run.initialise();
        perturb(run);
        ::testing::internal::CaptureStdout();
        run.step();
        run.step();
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(run.errors().empty());
        const std::vector<T> pop = run.allPopulations();
        const std::vector<T> fields = run.fieldsAll();
        if (refPop.empty()) {
            refPop = pop;
            refFields = fields;
            continue;
        }
        EXPECT_EQ(firstDifference(pop, refPop), -1);
        EXPECT_EQ(firstDifference(fields, refFields), -1);
    }
}

TEST(FullLayout2D, BlockOrderAndShapeGiveBitIdenticalPlanes) {
    {
        SCOPED_TRACE("float");
        blockOrderAndShapeInvariance<float>();
    }
    {
        SCOPED_TRACE("double");
        blockOrderAndShapeInvariance<double>();
    }
}

// The debug instance (double build) finds the relaxation factor by bisection
// alone: the same state up to the root-search tolerance.
TEST(FullLayout2D, DebugInstanceMatchesTheNewtonSearch) {
    LayerGuard guard;
    CaseValues values = openCase(0.0);
    values.params.trigger = 0.0;
    const std::string dir = freshDir();
    FullRun<double> newton(dir, 24, 8, values), bisect(dir + "b/", 24, 8, values);
    for (FullRun<double>* run : {&newton, &bisect}) {
        run->initialise();
        shear(*run);
    }
    newton.step();
    bisect.step(true);
    ASSERT_TRUE(bisect.errors().empty());
    const std::vector<double> a = newton.allPopulations(), b = bisect.allPopulations();
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], a[i], 1e-9 * std::fabs(a[i])) << i;
}

TEST(FullLayout2D, EntriesRefuseLatticesTheKernelsCannotAddress) {
    LayerGuard guard;
    const dim3 refused[] = {dim3(6, 8, 1), dim3(32, 2, 1), dim3(0, 8, 1), dim3(65536, 65537, 1)};
    const LaunchConfig sim = getLaunchConfig(dim3(8, 8, 1), dim3(8, 8, 1));
    for (const dim3& g : refused) {
        SCOPED_TRACE(::testing::Message() << g.x << " x " << g.y);
        using Table = Variables<float4, float4>;
        for (int entry = 0; entry < 2; ++entry) {
            try {
                if (entry == 0)
                    Pipeline2D::launch::init_kernel_dual<float, float, float4, 49, false>(sim, g, static_cast<Table*>(nullptr),
                                                                                          nullptr);
                else
                    Pipeline2D::launch::main_kernel_dual<float, float, float4, 49, false>(sim, g, static_cast<Table*>(nullptr),
                                                                                          nullptr);
                ADD_FAILURE() << "launched";
            } catch (const std::invalid_argument& e) {
                const std::string text = e.what();
                EXPECT_NE(text.find(entry == 0 ? "init_kernel_dual" : "main_kernel_dual"), std::string::npos) << text;
                EXPECT_NE(text.find(std::to_string(g.x) + " x " + std::to_string(g.y)), std::string::npos) << text;
            }
        }
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace steptest
