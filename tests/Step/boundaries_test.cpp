// Wall and inflow cases, wedge classification, the mask-driven body and the band
// reconstruction, and the debug instance of the constant-weight step.
#include <cmath>
#include <fstream>
#include <limits>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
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

// Geometric wedge with its nose at (16, 16), length 20 and half height 10 on a
// 64 x 32 lattice: inside and band flags at the strict thresholds.
TEST(Wedge, GeometricClassificationAtItsThresholds) {
    SolverParams params{};
    params.noseX = 0.25;
    params.noseY = 0.5;
    params.width = 20;
    params.height = 20;
    const dim3 grid(64, 32, 1);
    struct Case {
        int xr, yr;
        bool inside, band;
    };
    const Case cases[] = {
        {-1, 0, false, false}, {0, 0, true, true},    {21, 0, false, false}, {20, 0, true, true},
        {10, 0, true, false},  {9, 0, true, true},    {12, 1, true, false},  {12, 2, true, true},
        {12, -2, true, true},  {10, 5, true, true},   {10, 6, false, false}, {10, -6, false, false},
        {15, 0, true, false},  {16, 0, true, true},   {14, 2, true, false},  {4, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "xr " << c.xr << " yr " << c.yr);
        const unsigned x = static_cast<unsigned>(16 + c.xr), y = static_cast<unsigned>(16 + c.yr);
        const auto d = model_detail::wedgeGeometry<double>(x, y, grid, &params);
        const auto f = model_detail::wedgeGeometry<float>(x, y, grid, &params);
        EXPECT_EQ(d.inside, c.inside);
        EXPECT_EQ(d.band, c.band);
        EXPECT_EQ(f.inside, c.inside);
        EXPECT_EQ(f.band, c.band);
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
        for (int p = 2; p <= 5; ++p) run->setField(p, std::vector<double>(256, state[p - 2]));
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
