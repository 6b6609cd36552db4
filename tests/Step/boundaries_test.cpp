// Wall and inflow cases, wedge classification, the mask-driven body and the band
// reconstruction, and the debug instance of the constant-weight step.
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "tests/Step/full_layout_driver.h"
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

enum class Handled { Prescribed, CopiedFields, CopiedPopulations, Regular };

struct Probe {
    unsigned x, y;
    Handled how;
    double rho = 0, ux = 0, uy = 0, theta = 0;  // Prescribed
    unsigned sx = 0, sy = 0;                    // source cell of the copies
};

Probe prescribed(unsigned x, unsigned y, double rho, double ux, double theta) {
    return Probe{x, y, Handled::Prescribed, rho, ux, 0.0, theta};
}
Probe copiedFields(unsigned x, unsigned y, unsigned sx, unsigned sy) {
    Probe p{x, y, Handled::CopiedFields};
    p.sx = sx;
    p.sy = sy;
    return p;
}
Probe copiedPopulations(unsigned x, unsigned y, unsigned sx, unsigned sy) {
    Probe p{x, y, Handled::CopiedPopulations};
    p.sx = sx;
    p.sy = sy;
    return p;
}
Probe regular(unsigned x, unsigned y) { return Probe{x, y, Handled::Regular}; }

TEST(WallBoundaries, CaseTableDecidesWhichCaseHandlesEachCell) {
    LayerGuard guard;
    const double pRatio = 2.0, tRatio = 1.6, tMax = 0.8, v = 0.3, th0 = Pipeline2D::THETA0;
    const double rr = 1.0 / pRatio, tr = tMax / tRatio;
    struct Case {
        std::uint32_t idx, idy;
        bool nozzle, riemann;
        std::int64_t location;
        unsigned W;
        std::vector<Probe> probes;
    };
    const unsigned H = 12;
    const std::vector<Case> cases = {
        {1, 1, false, false, 0, 16,
         {prescribed(0, 5, rr, v, tr), prescribed(15, 5, rr, v, tr), prescribed(2, 0, rr, v, tr),
          prescribed(13, 11, rr, v, tr), copiedFields(3, 11, 3, 7), copiedFields(12, 9, 12, 5),
          copiedFields(3, 0, 3, 4), copiedFields(3, 3, 3, 7), regular(3, 4), regular(12, 8)}},
        {2, 0, false, false, 0, 16,
         {prescribed(0, 3, 1.0, v, tMax), prescribed(2, 3, 1.0, v, tMax), prescribed(13, 3, rr, v, tr), regular(3, 3),
          regular(12, 0)}},
        {0, 2, false, false, 0, 16,
         {prescribed(5, 0, rr, v, th0), prescribed(1, 11, 1.0, v, th0), prescribed(2, 9, 1.0, v, th0),
          prescribed(3, 2, rr, v, th0), regular(5, 3), regular(5, 8)}},
        {3, 3, false, false, 0, 16,
         {prescribed(0, 0, rr, v, tr), prescribed(15, 11, rr, v, tr), prescribed(5, 11, 1.0, v, th0),
          prescribed(5, 2, 1.0, v, th0), regular(5, 3)}},
        {0, 4, false, false, 0, 16,
         {copiedPopulations(5, 11, 5, 8), copiedPopulations(5, 9, 5, 6), copiedPopulations(0, 0, 0, 4),
          copiedPopulations(15, 2, 15, 6), regular(5, 3), regular(5, 8)}},
        {4, 0, false, false, 0, 16,
         {prescribed(0, 5, 1.0, v, tr), prescribed(15, 5, rr, v, tr), regular(3, 5)}},
        {0, 0, true, false, 110, 112,
         {prescribed(106, 6, 1.0, 0.6, tMax), prescribed(109, 4, 1.0, 0.6, tMax), regular(105, 6), regular(110, 6),
          regular(106, 9), regular(106, 3)}},
        {0, 0, true, true, 110, 112, {regular(106, 6)}},
        {0, 0, true, false, 106, 112, {regular(106, 6)}},
        {0, 0, false, false, 110, 112, {regular(106, 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "boundary_id_x " << c.idx << " boundary_id_y " << c.idy << " nozzle "
                                          << c.nozzle << " riemann " << c.riemann << " location " << c.location);
        CaseValues values;
        values.params.P_RATIO = pRatio;
        values.params.T_RATIO = tRatio;
        values.params.riemann = c.riemann;
        values.params.location = c.location;
        values.constants.T_MAX = tMax;
        values.constants.v_inf_x = v;
        values.constants.scale_of_bc = 0.01;
        values.constants.boundary_id_x = c.idx;
        values.constants.boundary_id_y = c.idy;
        values.constants.nozzle_flow = c.nozzle;
        // The initial state is built without the inflow region (location 0).
        CaseValues start = values;
        start.params.location = 0;
        StepRun<double> run(freshDir(), c.W, H, start);
        run.initialise();
        // Make every cell distinct: per-cell population factors and a field pattern.
        for (int q = 0; q < 98; ++q) {
            std::vector<double> p = run.population(q);
            for (unsigned n = 0; n < run.cells(); ++n) p[n] *= 1.0 + 0.001 * (n % 37) + 0.0001 * (q % 5);
            run.setPopulation(q, p);
        }
        for (int p = 2; p <= 5; ++p) {
            std::vector<double> pattern(run.cells());
            for (unsigned n = 0; n < run.cells(); ++n) pattern[n] = 0.1 * p + 0.001 * n;
            run.setField(p, pattern);
        }
        const std::vector<double> readRho = run.field(2), readUx = run.field(3);
        const std::vector<double> before = run.allPopulations();
        run.setWrittenField(2, std::vector<double>(run.cells(), -5.0));
        // The step reads the case's own parameters (with its location).
        run.setParams(values.params);
        run.kernelOnly(Weights::Constant);
        ASSERT_TRUE(run.errors().empty());
        const std::vector<double> rho = run.writtenField(2), ux = run.writtenField(3), uy = run.writtenField(4),
                                  th = run.writtenField(5);
        for (const Probe& p : c.probes) {
            SCOPED_TRACE(::testing::Message() << "cell " << p.x << "," << p.y);
            const unsigned n = p.y * c.W + p.x;
            const unsigned src = p.sy * c.W + p.sx;
            switch (p.how) {
                case Handled::Prescribed:
                    EXPECT_EQ(rho[n], p.rho);
                    EXPECT_EQ(ux[n], p.ux);
                    EXPECT_EQ(uy[n], p.uy);
                    EXPECT_EQ(th[n], p.theta);
                    break;
                case Handled::CopiedFields:
                    EXPECT_EQ(rho[n], readRho[src]);
                    EXPECT_EQ(ux[n], readUx[src]);
                    break;
                case Handled::CopiedPopulations: {
                    EXPECT_EQ(rho[n], -5.0);  // no field written
                    const std::vector<double> after = run.allPopulations();
                    for (int q : {0, 9, 20, 33, 48, 49, 58, 97}) {
                        EXPECT_EQ(after[static_cast<std::size_t>(q) * run.cells() + n],
                                  before[static_cast<std::size_t>(q) * run.cells() + src])
                            << "plane " << q;
                    }
                    // The source cell collided in the same launch: the copy saw its start-of-step values.
                    EXPECT_NE(after[static_cast<std::size_t>(9) * run.cells() + src],
                              before[static_cast<std::size_t>(9) * run.cells() + src]);
                    break;
                }
                case Handled::Regular: {
                    double mass = 0;
                    for (int q = 0; q < 49; ++q) mass += before[static_cast<std::size_t>(q) * run.cells() + n];
                    EXPECT_NEAR(rho[n], mass, 1e-12);
                    break;
                }
            }
        }
    }
}

// The y walls held at the reference temperature start their Newton solves
// from fixed multipliers: those of the equilibrium of density 1, velocity
// (1, 0) and temperature THETA0 under the constant weights.
TEST(WallBoundaries, ReferenceTemperatureWallsStartFromTheEquilibriumOfAUnitFlow) {
    LayerGuard guard;
    Properties<double> props{};
    props.rho = 1.0;
    props.ux = 1.0;
    props.uy = 0.0;
    props.theta = Pipeline2D::THETA0;
    props.E = props.rho * props.ux * props.ux + 2.0 * CV_DEVICE * props.rho * props.theta;
    double lambda[4] = {0, 0, 0, 0};
    (void)equilibriumGenericDual(lambda, props, 0u);
    const double start[4] = {model_detail::kWallStartLambda0, model_detail::kWallStartLambda1,
                             model_detail::kWallStartLambda2, model_detail::kWallStartLambda3};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(start[i], lambda[i], 5e-7) << "multiplier " << i;
}

// Geometric wedge with its nose at (16, 16), length 20 and half height 10 on a
// 64 x 32 lattice: inside and band flags at the strict thresholds. A blunt
// wedge (length 10, half height 30, nose at (16, 32) on 64 x 64) has cells that
// only the nose term of the band test (xr < 5) makes band cells.
TEST(Wedge, GeometricClassificationAtItsThresholds) {
    SolverParams slim{};
    slim.noseX = 0.25;
    slim.noseY = 0.5;
    slim.width = 20;
    slim.height = 20;
    SolverParams blunt = slim;
    blunt.width = 10;
    blunt.height = 60;
    struct Case {
        const SolverParams* params;
        int xr, yr;
        bool inside, band;
    };
    const Case cases[] = {
        {&slim, -1, 0, false, false}, {&slim, 0, 0, true, true},    {&slim, 21, 0, false, false},
        {&slim, 20, 0, true, true},   {&slim, 10, 0, true, false},  {&slim, 9, 0, true, true},
        {&slim, 12, 1, true, false},  {&slim, 12, 2, true, true},   {&slim, 12, -2, true, true},
        {&slim, 10, 5, true, true},   {&slim, 10, 6, false, false}, {&slim, 10, -6, false, false},
        {&slim, 15, 0, true, false},  {&slim, 16, 0, true, true},   {&slim, 14, 2, true, false},
        {&slim, 4, 0, true, true},    {&blunt, 4, 0, true, true},   {&blunt, 5, 0, true, false},
        {&blunt, 4, 7, true, true},   {&blunt, 4, -7, true, true},  {&blunt, 5, 9, true, false},
        {&blunt, 6, 0, true, true},   {&blunt, 2, 6, true, true},   {&blunt, 2, 7, false, false},
    };
    for (const Case& c : cases) {
        const bool isBlunt = c.params == &blunt;
        SCOPED_TRACE(::testing::Message() << (isBlunt ? "blunt" : "slim") << " xr " << c.xr << " yr " << c.yr);
        const dim3 grid(64, isBlunt ? 64 : 32, 1);
        const int noseY = isBlunt ? 32 : 16;
        const unsigned x = static_cast<unsigned>(16 + c.xr), y = static_cast<unsigned>(noseY + c.yr);
        const auto d = model_detail::wedgeGeometry<double>(x, y, grid, c.params);
        const auto f = model_detail::wedgeGeometry<float>(x, y, grid, c.params);
        EXPECT_EQ(d.inside, c.inside);
        EXPECT_EQ(d.band, c.band);
        EXPECT_EQ(f.inside, c.inside);
        EXPECT_EQ(f.band, c.band);
    }
}

// The Riemann example's wedge, which both steps may place, lies between the
// lattice's cells: no cell of the shock tube is inside it, in either
// precision, so it leaves the tube's flow alone.
TEST(Wedge, RiemannExampleWedgeCoversNoCell) {
    const std::string dir = freshDir();
    logging::resetFileLoggers();
    auto log = logging::createFileLogger("rl", dir + "Runtime.log");
    auto settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), log);
    settings->log_path = dir;
    ::testing::internal::CaptureStdout();
    Config config(settings, std::string(SOLVER_SOURCE_DIR) + "/Examples/RiemannDiscontinuity/riemann.yaml", log);
    ::testing::internal::GetCapturedStdout();
    const dim3 grid = config.dims.sim;
    ASSERT_EQ(grid.x * grid.y, 480u * 16u);
    EXPECT_DOUBLE_EQ(config.params.dx, 0.001);
    unsigned inside = 0;
    for (unsigned y = 0; y < grid.y; ++y)
        for (unsigned x = 0; x < grid.x; ++x)
            inside += model_detail::wedgeGeometry<float>(x, y, grid, &config.params).inside +
                      model_detail::wedgeGeometry<double>(x, y, grid, &config.params).inside;
    EXPECT_EQ(inside, 0u);
    logging::resetFileLoggers();
}

// Image points of band cells, read back from the band state: the read copy
// holds density 1 + 0.01 x and temperature 0.5 + 0.01 y at rest, which the
// bilinear interpolation reproduces exactly. Wedge as above (nose (16, 16),
// length 20, half height 10, slope 1/2). Constant weights: the point one unit
// outside the nearest face, except behind the rear face, ahead of the nose
// and at the rear corners; dynamic weights and the full layout: a fixed
// displacement (-2.5, +-4.333), or (5, 0) deep enough behind the rear face
// (the full layout: (-2.5, +-4.3333)). On the axis row both forms take the
// mean of the upper image point and its mirror image, which reads as the point
// level with the cell.
TEST(Wedge, ImagePointRulesAtTheirThresholds) {
    LayerGuard guard;
    CaseValues values;
    values.params.noseX = 0.25;
    values.params.noseY = 0.5;
    values.params.width = 20;
    values.params.height = 20;
    values.params.beta = 0.9;
    const unsigned W = 64, H = 32;
    const std::string dir = freshDir();
    StepRun<double> run(dir, W, H, values);
    run.initialise();
    std::vector<double> rho(W * H), zero(W * H, 0.0), T(W * H);
    for (unsigned n = 0; n < W * H; ++n) {
        rho[n] = 1 + 0.01 * (n % W);
        T[n] = 0.5 + 0.01 * (n / W);
    }
    run.setField(plane::Density, rho);
    run.setField(plane::Vx, zero);
    run.setField(plane::Vy, zero);
    run.setField(plane::Temperature, T);
    auto& vars = run.memory().deviceVariables;
    // A short wedge (length 8, half height 20) whose nose band reaches the
    // column xr = L - 5 of the dynamic-weight rear rule.
    SolverParams shortWedge = values.params;
    shortWedge.width = 8;
    shortWedge.height = 40;
    struct Point {
        double x, y;
    };
    // The foot point on the nearest face (y = +-x/2) plus the outward unit normal.
    auto outsideFace = [](int xr, int yr) {
        const double s = yr < 0 ? -0.5 : 0.5;
        const double t = std::clamp((s * yr + xr) / (1 + s * s), 0.0, 20.0);
        const double r = std::sqrt(1 + s * s);
        return Point{t - std::fabs(s) / r, s * t + (yr < 0 ? -1 : 1) / r};
    };
    auto imageOf = [&](bool dynamic, int xr, int yr, const SolverParams& params) {
        const unsigned x = static_cast<unsigned>(16 + xr), y = static_cast<unsigned>(16 + yr), n = y * W + x;
        Vec3<double> R{};
        double lambda[4], f[49], g[49], feq[49];
        Properties<double> props{};
        Vec2<bool> flags;
        if (dynamic) {
            double ws[4][WEIGHT_COLUMNS] = {}, wsInv[4][WEIGHT_COLUMNS] = {};
            flags = wedge_freeslip_bc(ws, wsInv, R, lambda, f, g, feq, props, &vars, x, y, n, W * H, dim3(W, H, 1),
                                      &params, 0u);
        } else {
            flags = wedge_freeslip_bc(R, lambda, f, g, feq, props, &vars, x, y, n, W * H, dim3(W, H, 1), &params);
        }
        EXPECT_TRUE(flags.x && flags.y);
        return Point{(props.rho - 1) / 0.01 - 16, (props.theta - 0.5) / 0.01 - 16};
    };
    struct Case {
        int xr, yr;
        bool faceRule;  // constant weights: the point outside the nearest face
        Point special;  // otherwise
    };
    const Case constant[] = {
        {16, 0, false, {21, 0}},   // behind the rear face: xr > L - 5, |yr| < h - 5
        {16, 4, false, {21, 4}},  {16, -4, false, {21, -4}},
        {15, 3, true, {}},         // xr = L - 5
        {17, 5, true, {}},         // |yr| = h - 5
        {19, 6, false, {21, 6}},   // xr > L - 2
        {18, 6, true, {}},         // xr = L - 2
        {18, 8, false, {21, 8}},   // upper rear corner: xr > L - 3, yr > h - 3
        {18, 7, true, {}},         // yr = h - 3
        {17, 8, true, {}},         // xr = L - 3
        {18, -8, false, {21, -8}}, // lower rear corner: |yr| > h - 3
        {18, -7, true, {}},        {17, -8, true, {}},
        {2, 0, false, {-1, 0}},    // ahead of the nose: yr = 0, xr < 3
        {0, 0, false, {-1, 0}},   {2, 1, true, {}},
        {3, 0, false, {outsideFace(3, 0).x, 0}},  // axis row behind the nose: mean of both faces
        {9, 0, false, {outsideFace(9, 0).x, 0}},
    };
    for (const Case& c : constant) {
        SCOPED_TRACE(::testing::Message() << "constant weights, xr " << c.xr << " yr " << c.yr);
        const Point expected = c.faceRule ? outsideFace(c.xr, c.yr) : c.special;
        const Point got = imageOf(false, c.xr, c.yr, values.params);
        EXPECT_NEAR(got.x, expected.x, 1e-9);
        EXPECT_NEAR(got.y, expected.y, 1e-9);
    }
    const double slope = 4.333;
    struct DynamicCase {
        const SolverParams* params;
        int xr, yr;
        Point image;
    };
    const DynamicCase dynamicCases[] = {
        {&values.params, 16, 3, {21, 3}},  // xr > L - 5 and |yr| <= (xr / L) h - 5
        {&values.params, 16, -3, {21, -3}},
        {&values.params, 16, 4, {13.5, 4 + slope}},
        {&values.params, 16, -4, {13.5, -4 - slope}},
        {&values.params, 15, 3, {12.5, 3 + slope}},
        {&values.params, 3, 0, {0.5, 0}},  // no nose rule; axis row: mean of (-2.5, +-slope)
        {&shortWedge, 4, 0, {9, 0}},
        {&shortWedge, 3, 0, {0.5, 0}},  // xr = L - 5
    };
    for (const DynamicCase& c : dynamicCases) {
        SCOPED_TRACE(::testing::Message() << "dynamic weights, length " << c.params->width << ", xr " << c.xr << " yr "
                                          << c.yr);
        const Point got = imageOf(true, c.xr, c.yr, *c.params);
        EXPECT_NEAR(got.x, c.image.x, 1e-9);
        EXPECT_NEAR(got.y, c.image.y, 1e-6);
    }

    // The full-layout form (band six cells wide) on the same fields. Cells off
    // the axis row and away from the rear corners; the fixed displacement is
    // (-2.5, 4.3333) above the axis and (-2.5, -4.3333) below it.
    FullRun<double> full(dir + "full/", W, H, values);
    full.initialise();
    full.setField(plane::Density, rho);
    full.setField(plane::Vx, zero);
    full.setField(plane::Vy, zero);
    full.setField(plane::Temperature, T);
    struct FullCase {
        int xr, yr;
        Point image;
    };
    const FullCase fullCases[] = {
        {16, 3, {21, 3}},  // xr = L - 4 and |yr| = (xr / L) h - 5
        {16, -3, {21, -3}},
        {16, 4, {13.5, 4 + 4.3333}},  // |yr| > (xr / L) h - 5
        {16, -4, {13.5, -4 - 4.3333}},  // below the axis: the mirror displacement
        {15, 1, {12.5, 1 + 4.3333}},  // xr = L - 5
    };
    for (const FullCase& c : fullCases) {
        SCOPED_TRACE(::testing::Message() << "full layout, xr " << c.xr << " yr " << c.yr);
        const unsigned x = static_cast<unsigned>(16 + c.xr), y = static_cast<unsigned>(16 + c.yr), n = y * W + x;
        double lambda[4] = {0, 0, 0, 0}, f[49], g[49], feq[49];
        Properties<double> props{};
        const Vec2<bool> flags = wedge_freeslip_bc(lambda, f, g, feq, props, &full.memory().hostPtr, x, y, n,
                                                   std::uint64_t{W * H}, dim3(W, H, 1), &values.params);
        EXPECT_TRUE(flags.x && flags.y);
        EXPECT_NEAR((props.rho - 1) / 0.01 - 16, c.image.x, 1e-9);
        EXPECT_NEAR((props.theta - 0.5) / 0.01 - 16, c.image.y, 1e-6);
    }
}

std::int32_t maskWord(std::uint32_t kind, std::uint32_t normal) {
    return static_cast<std::int32_t>((kind << 29) | normal);
}

// A 16 x 16 lattice with a boundary mask and normals read from files, fields of
// a uniform flow (1, 0.3, 0.1, 0.7) in the read copy.
struct MaskRun {
    std::string dir = freshDir();
    std::vector<std::int32_t> words = std::vector<std::int32_t>(256, maskWord(0, 0));
    std::unique_ptr<StepRun<double>> run;

    explicit MaskRun(const std::vector<std::pair<unsigned, std::int32_t>>& cells, bool enable = true) {
        for (const auto& [n, w] : cells) words[n] = w;
        std::ofstream mask(dir + "mask.txt");
        mask << "16 16 0\n";
        for (unsigned x = 0; x < 16; ++x)
            for (unsigned y = 0; y < 16; ++y) mask << words[y * 16 + x] << "\n";
        mask.close();
        std::ofstream(dir + "normals.txt") << "1 1\n-1 0\n0.5 0.5\n";
        CaseValues values;
        values.maskFile = dir + "mask.txt";
        values.normalsFile = dir + "normals.txt";
        values.constants.boundary_enable = enable;
        values.constants.default_boundary = false;
        values.constants.v_inf_x = 0.3;
        run = std::make_unique<StepRun<double>>(dir, 16, 16, values);
        run->initialise();
        const double state[4] = {1.0, 0.3, 0.1, 0.7};
        for (int p = plane::Density; p <= plane::Temperature; ++p)
            run->setField(p, std::vector<double>(256, state[p - plane::Density]));
    }
};

TEST(Wedge, MaskWordsClassifyCells) {
    LayerGuard guard;
    struct Case {
        std::int32_t word;
        bool inside, band;
    };
    const Case cases[] = {
        {maskWord(0, 3), false, false},        {maskWord(0, 0xFFFFFF), true, false},
        {maskWord(1, 0xFFFFFF), true, false},  {maskWord(1, 0), false, true},
        {maskWord(2, 2), false, false},        {maskWord(3, 0xFFFFFF), true, false},
        {maskWord(6, 1), false, false},        {maskWord(1, 2) | (0x1F << 24), false, true},
    };
    std::vector<std::pair<unsigned, std::int32_t>> cells;
    for (unsigned i = 0; i < std::size(cases); ++i) cells.push_back({8 * 16 + 4 + i, cases[i].word});
    MaskRun m(cells);
    auto& vars = m.run->memory().deviceVariables;
    SolverParams params{};
    params.beta = 0.9;
    for (unsigned i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(::testing::Message() << "word " << std::hex << cases[i].word);
        const unsigned x = 4 + i, y = 8, n = y * 16 + x;
        Vec3<double> R{};
        double lambda[4], f[49], g[49], feq[49];
        Properties<double> props{};
        const Vec2<bool> flags =
            wedge_freeslip_frommask(R, lambda, f, g, feq, props, &vars, x, y, n, 256u, dim3(16, 16, 1), &params);
        EXPECT_EQ(flags.x, cases[i].inside);
        EXPECT_EQ(flags.y, cases[i].band);
    }
}

// A band cell gets the flow at its image point with the velocity component
// along its normal removed; only its missing populations are rebuilt (here, with
// no gradients, to the equilibrium of the rebuilt state).
TEST(Wedge, BandCellRebuildsStateAndOnlyMissingPopulations) {
    LayerGuard guard;
    const unsigned x = 8, y = 8, n = y * 16 + x;
    MaskRun m({{n, maskWord(1, 0)}});
    const int missing[] = {3, 20, 40};
    for (int q : missing) {
        std::vector<double> p = m.run->population(q);
        p[n] = std::numeric_limits<double>::quiet_NaN();
        m.run->setPopulation(q, p);
    }
    const std::vector<double> before = m.run->allPopulations();
    auto& vars = m.run->memory().deviceVariables;
    SolverParams params{};
    params.beta = 0.9;
    Vec3<double> R{};
    double lambda[4], f[49], g[49], feq[49];
    Properties<double> props{};
    const Vec2<bool> flags =
        wedge_freeslip_frommask(R, lambda, f, g, feq, props, &vars, x, y, n, 256u, dim3(16, 16, 1), &params);
    ASSERT_TRUE(flags.y);
    // Normal (1, 1): the rebuilt velocity (0.1, -0.1) has no component along it.
    EXPECT_NEAR(props.ux * 1.0 + props.uy * 1.0, 0.0, 1e-15);
    EXPECT_NEAR(props.ux, 0.1, 1e-15);
    EXPECT_DOUBLE_EQ(props.rho, 1.0);
    EXPECT_DOUBLE_EQ(props.theta, 0.7);
    EXPECT_EQ(m.run->writtenField(3)[n], props.ux);
    EXPECT_EQ(m.run->writtenField(4)[n], props.uy);
    for (int q = 0; q < 49; ++q) {
        SCOPED_TRACE(q);
        const bool isMissing = q == 3 || q == 20 || q == 40;
        if (isMissing) {
            EXPECT_EQ(f[q], feq[q]);
            EXPECT_NEAR(g[q], 3.0 * 0.7 * feq[q], 1e-15);  // g share (2 CV - SPACE) theta
        } else {
            EXPECT_EQ(f[q], before[static_cast<std::size_t>(q) * 256 + n]);
            EXPECT_EQ(g[q], before[static_cast<std::size_t>(49 + q) * 256 + n]);
        }
    }
}

// Linear velocity and temperature fields around the image point (9, 9): the
// central differences are exact, so the rebuilt populations must follow the
// first-order reconstruction of that state, evaluated here independently
// (long double, constant weights, g share 3 theta). Strong gradients drive
// some rebuilt populations negative; those are set to 0.
TEST(Wedge, BandReconstructionFollowsTheGradientsAndClampsNegativePopulations) {
    LayerGuard guard;
    struct Gradients {
        double a, b, qa, qb, tx, ty;  // dux/dx, duy/dy, dux/dy, duy/dx, dT/dx, dT/dy
        bool negative;                // some rebuilt f and g fall below 0
    };
    const Gradients cases[] = {
        {0.02, -0.01, 0.015, -0.005, 0.004, -0.003, false},
        {1.0, -0.3, 0.4, 0.2, 0.05, -0.04, true},
    };
    const unsigned x = 8, y = 8, n = y * 16 + x;  // normal (1, 1): image point (9, 9)
    std::array<double, 49> w{};
    ASSERT_EQ(cudaMemcpyFromSymbol(w.data(), Pipeline2D::FP64::ws, sizeof(w)), cudaSuccess);
    for (const Gradients& k : cases) {
        SCOPED_TRACE(::testing::Message() << "dux/dx " << k.a);
        MaskRun m({{n, maskWord(1, 0)}});
        const double rho0 = 1.1, ux0 = 0.3, uy0 = 0.1, T0 = 0.7;
        std::vector<double> rho(256), ux(256), uy(256), T(256);
        for (unsigned c = 0; c < 256; ++c) {
            const double dx = static_cast<double>(c % 16) - 9, dy = static_cast<double>(c / 16) - 9;
            rho[c] = rho0 + 0.01 * dx - 0.02 * dy;
            ux[c] = ux0 + k.a * dx + k.qa * dy;
            uy[c] = uy0 + k.qb * dx + k.b * dy;
            T[c] = T0 + k.tx * dx + k.ty * dy;
        }
        m.run->setField(plane::Density, rho);
        m.run->setField(plane::Vx, ux);
        m.run->setField(plane::Vy, uy);
        m.run->setField(plane::Temperature, T);
        // Missing: every population arriving from the lower left (cx + cy > 0).
        std::vector<int> missing;
        for (int q = 0; q < 49; ++q) {
            int cx, cy;
            velocityOf(q, cx, cy);
            if (cx + cy > 0) {
                missing.push_back(q);
                std::vector<double> p = m.run->population(q);
                p[n] = std::numeric_limits<double>::quiet_NaN();
                m.run->setPopulation(q, p);
            }
        }
        auto& vars = m.run->memory().deviceVariables;
        SolverParams params{};
        params.beta = 0.9;
        Vec3<double> R{};
        double lambda[4], f[49], g[49], feq[49];
        Properties<double> props{};
        ASSERT_TRUE(
            wedge_freeslip_frommask(R, lambda, f, g, feq, props, &vars, x, y, n, 256u, dim3(16, 16, 1), &params).y);

        // The reconstruction from the state at the image point.
        using LD = long double;
        const LD kappa = 1 / (2 * 0.9L), cv = 2.5L, cg = 3, th = T0, r = rho0;
        const LD a = k.a, b = k.b, q = k.qa + k.qb, tx = k.tx, ty = k.ty, D = (a + b) / cv;
        const LD slip = (ux0 + uy0) / 2, uxs = ux0 - slip, uys = uy0 - slip;  // velocity along (1, 1) removed
        EXPECT_NEAR(props.ux, static_cast<double>(uxs), 1e-14);
        EXPECT_NEAR(props.theta, T0, 1e-14);
        const LD krt = kappa * r * th, ckrt = cg * krt;
        const LD Pxx = -krt * (a - D), Pyy = -krt * (b - D), Pxy = -krt * q;
        const LD Qxxx = 3 * ux0 * Pxx - 3 * krt * tx, Qxxy = 6 * ux0 * Pxy + 3 * uy0 * Pxx - 3 * krt * ty;
        const LD Qxyy = 6 * uy0 * Pxy + 3 * ux0 * Pyy - 3 * krt * tx, Qyyy = 3 * uy0 * Pyy - 3 * krt * ty;
        const LD R0 = -ckrt * D, Rx = uxs * R0 - ckrt * tx, Ry = uys * R0 - ckrt * ty;
        const LD Rxx = -ckrt * (th * a + 2 * uxs * tx - (2 * th + uxs * uxs) * D);
        const LD Rxy = -ckrt * (th * q + uxs * ty + uys * tx - uxs * uys * D);
        const LD Ryy = -ckrt * (th * b + 2 * uys * ty - (2 * th + uys * uys) * D);
        int negativeF = 0, negativeG = 0;
        for (int i : missing) {
            SCOPED_TRACE(i);
            int ix, iy;
            velocityOf(i, ix, iy);
            const LD cx = ix, cy = iy, xx = cx * cx, yy = cy * cy, xy = cx * cy;
            const LD fe = feq[i];
            const LD fi = fe + w[i] * ((xx - th) * Pxx / (2 * th * th) + (yy - th) * Pyy / (2 * th * th) +
                                       xy * Pxy / (th * th) + Qxxx * (xx * cx - 3 * th * cx) / (6 * th * th * th) +
                                       Qxxy * (xx * cy - th * cy) / (2 * th * th * th) +
                                       Qxyy * (yy * cx - th * cx) / (2 * th * th * th) +
                                       Qyyy * (yy * cy - 3 * th * cy) / (6 * th * th * th));
            const LD gi = cg * th * fe + w[i] * (R0 + Rx * cx / th + Ry * cy / th + Rxx * (xx - th) / (2 * th * th) +
                                                 Rxy * xy / (th * th) + Ryy * (yy - th) / (2 * th * th));
            const double scale = 1e-12 * (std::fabs(feq[i]) + w[i]);
            if (fi < 0) {
                ++negativeF;
                EXPECT_EQ(f[i], 0.0);
            } else {
                EXPECT_NEAR(f[i], static_cast<double>(fi), scale);
            }
            if (gi < 0) {
                ++negativeG;
                EXPECT_EQ(g[i], 0.0);
            } else {
                EXPECT_NEAR(g[i], static_cast<double>(gi), 3 * scale);
            }
        }
        EXPECT_EQ(negativeF > 0 && negativeG > 0, k.negative) << negativeF << " " << negativeG;
    }
}

// Through the constant-weight step: solid mask cells carry not-a-number in
// planes 2-5 and leave planes 0-1; band cells are finite.
TEST(Wedge, MaskBodyInTheStep) {
    LayerGuard guard;
    const unsigned band = 8 * 16 + 8, solid = 8 * 16 + 9;
    MaskRun m({{band, maskWord(1, 1)}, {solid, maskWord(0, 0xFFFFFF)}});
    m.run->setWrittenField(0, std::vector<double>(256, 42.0));
    m.run->kernelOnly(Weights::Constant);
    ASSERT_TRUE(m.run->errors().empty());
    for (int p = 2; p <= 5; ++p) {
        EXPECT_TRUE(std::isnan(m.run->writtenField(p)[solid])) << p;
        EXPECT_TRUE(std::isfinite(m.run->writtenField(p)[band])) << p;
    }
    EXPECT_EQ(m.run->writtenField(0)[solid], 42.0);
    EXPECT_NE(m.run->writtenField(0)[band], 42.0);
    EXPECT_TRUE(std::isnan(m.run->population(0)[solid]));
}

// Through the dynamic-weight step (geometric wedge, nose (10, 16), length 20,
// half height 10, in a uniform stream), with every written plane preset: a cell
// inside the body outside its band carries not-a-number in planes 0-5
// (multipliers, density, velocity, temperature) and leaves plane 6; a band cell
// carries its finite rebuilt state in planes 2-5, a regular cell the stream's
// state; the edge columns write no plane.
template <class T>
void dynamicWeightBodyPlanes() {
    LayerGuard guard;
    constexpr unsigned W = 40, H = 32;
    const double ux = 0.2, theta = 0.697954;
    CaseValues values;
    values.constants.v_inf_x = ux;
    values.constants.T_MAX = theta;
    values.params.noseX = 0.25;
    values.params.noseY = 0.5;
    values.params.width = 20;
    values.params.height = 20;
    StepRun<T> run(freshDir(), W, H, values);
    run.initialise(Weights::Dynamic);
    const T preset = 42;
    for (int p = 0; p <= 6; ++p) run.setWrittenField(p, std::vector<T>(run.cells(), preset));
    run.kernelOnly(Weights::Dynamic);
    ASSERT_TRUE(run.errors().empty());
    std::vector<std::vector<T>> planes;
    for (int p = 0; p <= 6; ++p) planes.push_back(run.writtenField(p));
    const double stream[4] = {1.0, ux, 0.0, theta};
    for (unsigned n = 0; n < run.cells(); ++n) {
        const unsigned x = n % W, y = n / W;
        SCOPED_TRACE(::testing::Message() << "cell " << x << "," << y);
        const auto w = model_detail::wedgeGeometry<T>(x, y, dim3(W, H, 1), &values.params);
        if (x < 3 || x >= W - 3) {
            for (int p = 0; p <= 6; ++p) EXPECT_EQ(planes[p][n], preset) << "plane " << p;
        } else if (w.inside && !w.band) {
            for (int p = 0; p <= 5; ++p) EXPECT_TRUE(std::isnan(planes[p][n])) << "plane " << p;
            EXPECT_EQ(planes[6][n], preset);
        } else {
            for (int p = plane::Density; p <= plane::Temperature; ++p) {
                const T v = planes[p][n];
                EXPECT_TRUE(std::isfinite(v) && v != preset) << "plane " << p;
                if (!w.band) {
                    EXPECT_NEAR(v, stream[p - plane::Density], 1e-5) << "plane " << p;
                }
            }
        }
    }
}

TEST(Wedge, GeometricBodyInTheDynamicWeightStep) {
    {
        SCOPED_TRACE("float");
        dynamicWeightBodyPlanes<float>();
    }
    {
        SCOPED_TRACE("double");
        dynamicWeightBodyPlanes<double>();
    }
}

// The debug instance writes the Newton iteration index into plane 6 for
// regular cells only, and fails the launch on a not-a-number population.
TEST(DebugInstance, IterationIndexOnlyForRegularCellsAndNanFailsTheLaunch) {
    LayerGuard guard;
    CaseValues values;
    values.constants.boundary_id_x = 1;
    values.constants.v_inf_x = 0.1;
    values.params.P_RATIO = 1.0;
    {
        StepRun<float> run(freshDir(), 16, 16, values);
        run.initialise();
        run.setWrittenField(6, std::vector<float>(256, -7.0f));
        run.kernelOnly(Weights::Constant, true);
        ASSERT_TRUE(run.errors().empty());
        const std::vector<float> p6 = run.writtenField(6);
        for (unsigned n = 0; n < 256; ++n) {
            const unsigned x = n % 16;
            if (x < 3 || x > 12) {
                EXPECT_EQ(p6[n], -7.0f) << n;
            } else {
                EXPECT_GE(p6[n], 0.0f) << n;
                EXPECT_LE(p6[n], 200.0f) << n;
                EXPECT_EQ(p6[n], std::floor(p6[n])) << n;
            }
        }
        // The non-debug instance leaves plane 6 alone.
        run.setWrittenField(6, std::vector<float>(256, -7.0f));
        run.kernelOnly(Weights::Constant, false);
        for (float v : run.writtenField(6)) EXPECT_EQ(v, -7.0f);
    }
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "plain");
        StepRun<double> run(freshDir(), 16, 16, values);
        run.initialise();
        std::vector<double> p = run.population(10);
        p[8 * 16 + 8] = std::numeric_limits<double>::quiet_NaN();
        run.setPopulation(10, p);
        run.kernelOnly(Weights::Constant, debug);
        if (debug) {
            ASSERT_FALSE(run.errors().empty());
            EXPECT_EQ(run.errors().front(), cudaErrorAssert);
            // The error is sticky until the device is reset.
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
            cudaDeviceReset();
        } else {
            EXPECT_TRUE(run.errors().empty());
        }
    }
}

}  // namespace
}  // namespace steptest
