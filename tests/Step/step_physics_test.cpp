// Whole steps on small periodic lattices: equilibrium at rest and in uniform
// flow, conservation, independence of block order and block shape, and the
// multiplier cache of the dynamic-weight step.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

constexpr double kPi = 3.14159265358979323846;

template <class T>
double tolerance() {
    return std::is_same_v<T, float> ? 2e-5 : 1e-11;
}

// Multiplies f and g of every cell by smooth factors: a density and energy
// perturbation of a few percent that the collision and streaming must carry.
template <class T>
void perturb(StepRun<T>& run) {
    const dim3 g = run.grid();
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = run.population(q);
        for (unsigned y = 0; y < g.y; ++y)
            for (unsigned x = 0; x < g.x; ++x) {
                const double sx = std::sin(2 * kPi * x / g.x), cy = std::cos(2 * kPi * y / g.y);
                const double factor = q < 49 ? 1.0 + 0.05 * sx * cy + 0.01 * q / 49.0 * sx : 1.0 + 0.03 * cy;
                p[y * g.x + x] = static_cast<T>(p[y * g.x + x] * factor);
            }
        run.setPopulation(q, p);
    }
}

struct Totals {
    double mass = 0, jx = 0, jy = 0, energy = 0;
};

template <class T>
Totals totals(const StepRun<T>& run) {
    Totals t;
    for (int q = 0; q < 49; ++q) {
        int cx, cy;
        velocityOf(q, cx, cy);
        for (T v : run.population(q)) {
            t.mass += v;
            t.jx += v * cx;
            t.jy += v * cy;
            t.energy += v * (cx * cx + cy * cy);
        }
        for (T v : run.population(49 + q)) t.energy += v;
    }
    return t;
}

template <class T>
void uniformFlowStaysPut(Weights weights, double ux) {
    LayerGuard guard;
    CaseValues values;
    values.constants.v_inf_x = ux;
    StepRun<T> run(freshDir(), 16, 16, values);
    run.initialise(weights);
    const std::vector<T> f0 = run.allPopulations();
    for (int s = 0; s < 3; ++s) run.step(weights);
    ASSERT_TRUE(run.errors().empty());
    const double tol = tolerance<T>();
    const double expected[4] = {1.0, ux, 0.0, Pipeline2D::THETA0};
    for (int p = 2; p <= 5; ++p) {
        const std::vector<T> plane = run.field(p);
        for (unsigned n = 0; n < run.cells(); ++n) {
            const unsigned x = n % 16;
            // The dynamic-weight edge columns copy populations and write no fields.
            if (weights == Weights::Dynamic && (x < 3 || x > 12)) continue;
            ASSERT_NEAR(plane[n], expected[p - 2], tol) << "field plane " << p << " cell " << n;
        }
    }
    // The multipliers restart from their half-precision cache every step, so a
    // float population moves by up to the Newton tolerance times |c|^2.
    const double popTol = std::is_same_v<T, float> ? 3e-4 : 1e-11;
    const std::vector<T> f1 = run.allPopulations();
    for (std::size_t i = 0; i < f0.size(); ++i)
        ASSERT_NEAR(f1[i], f0[i], popTol * std::fabs(f0[i])) << "population element " << i;
}

TEST(StepPhysics, UniformStateStaysUnchangedOverSteps) {
    struct Case {
        bool dbl;
        Weights weights;
        double ux;
    };
    const Case cases[] = {
        {false, Weights::Constant, 0.0}, {false, Weights::Constant, 0.2}, {false, Weights::Dynamic, 0.0},
        {false, Weights::Dynamic, 0.2},  {true, Weights::Constant, 0.0},  {true, Weights::Constant, 0.2},
        {true, Weights::Dynamic, 0.0},   {true, Weights::Dynamic, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.dbl ? "double" : "float") << " "
                                          << (c.weights == Weights::Constant ? "constant" : "dynamic") << " ux "
                                          << c.ux);
        if (c.dbl)
            uniformFlowStaysPut<double>(c.weights, c.ux);
        else
            uniformFlowStaysPut<float>(c.weights, c.ux);
    }
}

template <class T>
void perturbedStepConserves() {
    LayerGuard guard;
    CaseValues values;
    values.constants.v_inf_x = 0.1;
    StepRun<T> run(freshDir(), 16, 16, values);
    run.initialise();
    perturb(run);
    const Totals before = totals(run);
    run.step(Weights::Constant);
    run.step(Weights::Constant);
    ASSERT_TRUE(run.errors().empty());
    const Totals after = totals(run);
    const double tol = tolerance<T>();
    EXPECT_NEAR(after.mass, before.mass, tol * before.mass);
    EXPECT_NEAR(after.jx, before.jx, tol * before.mass);
    EXPECT_NEAR(after.jy, before.jy, tol * before.mass);
    EXPECT_NEAR(after.energy, before.energy, tol * before.energy);
    // The state did change: the collision acted on the perturbation.
    EXPECT_GT(std::fabs(run.field(2)[0] - run.field(2)[40]), 1e-4);
}

TEST(StepPhysics, PerturbedPeriodicStateConservesMassMomentumEnergy) {
    {
        SCOPED_TRACE("float");
        perturbedStepConserves<float>();
    }
    {
        SCOPED_TRACE("double");
        perturbedStepConserves<double>();
    }
}

// Boundaries that copy across cells (the copy wall case, the edge columns), a
// geometric wedge, prescribed walls and a perturbed flow, run under several
// block orders and shapes (some overhanging the lattice, one only four columns
// wide): every plane must come out bit for bit the same.
template <class T>
void blockOrderAndShapeInvariance(Weights weights) {
    LayerGuard guard;
    CaseValues values;
    values.constants.v_inf_x = 0.15;
    values.constants.boundary_id_x = 1;
    values.constants.boundary_id_y = 4;
    values.constants.boundary_enable = true;
    values.constants.default_boundary = true;
    values.params.noseX = 0.3;
    values.params.noseY = 0.5;
    values.params.width = 8;
    values.params.height = 6;
    values.params.P_RATIO = 1.25;
    struct Run {
        device::BlockOrder order;
        std::uint64_t seed;
        dim3 threads;
    };
    const Run runs[] = {
        {device::BlockOrder::Forward, 0, dim3(16, 8, 1)},
        {device::BlockOrder::Reverse, 0, dim3(8, 8, 1)},
        {device::BlockOrder::Shuffled, 7, dim3(7, 9, 1)},
        {device::BlockOrder::Shuffled, 11, dim3(13, 5, 1)},
        // Four columns per block: the left edge columns 1-2 and their sources
        // 4-5 (and the right edge and its sources) lie in different blocks.
        {device::BlockOrder::Reverse, 0, dim3(4, 16, 1)},
    };
    std::vector<T> refPop, refFields;
    for (const Run& r : runs) {
        SCOPED_TRACE(::testing::Message() << "block " << r.threads.x << "x" << r.threads.y << " order "
                                          << static_cast<int>(r.order));
        device::setBlockOrder(r.order, r.seed);
        StepRun<T> run(freshDir(), 21, 18, values, r.threads);
        run.initialise();
        perturb(run);
        run.step(weights);
        run.step(weights);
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

TEST(StepPhysics, BlockOrderAndShapeGiveBitIdenticalPlanes) {
    {
        SCOPED_TRACE("float constant");
        blockOrderAndShapeInvariance<float>(Weights::Constant);
    }
    {
        SCOPED_TRACE("float dynamic");
        blockOrderAndShapeInvariance<float>(Weights::Dynamic);
    }
    {
        SCOPED_TRACE("double constant");
        blockOrderAndShapeInvariance<double>(Weights::Constant);
    }
    {
        SCOPED_TRACE("double dynamic");
        blockOrderAndShapeInvariance<double>(Weights::Dynamic);
    }
}

// A gas at rest (or in uniform motion) away from the reference temperature,
// dynamic weights: the initial state is the equilibrium the dynamic-weight step
// relaxes to, so neither the interior nor the edge columns (which copy
// unrelaxed populations) move it. Started from the constant-weight
// equilibrium, a rarefaction would run in from both edges (density about 1%
// low next to the edges after 100 steps at T = 0.9, about 4% at T = 1.1).
TEST(StepPhysics, DynamicWeightGasAtRestStaysAtRestUpToItsEdges) {
    LayerGuard guard;
    struct Case {
        double theta, ux;
    };
    for (const Case& c : {Case{0.9, 0.0}, Case{1.1, 0.0}, Case{0.9, 0.3}}) {
        SCOPED_TRACE(::testing::Message() << "theta " << c.theta << " ux " << c.ux);
        CaseValues values;
        values.constants.T_MAX = c.theta;
        values.constants.v_inf_x = c.ux;
        const unsigned W = 16, H = 4;
        StepRun<double> run(freshDir(), W, H, values, dim3(16, 4, 1));
        run.initialise(Weights::Dynamic);
        for (int s = 0; s < 100; ++s) run.step(Weights::Dynamic);
        ASSERT_TRUE(run.errors().empty());
        std::vector<double> rho(run.cells(), 0.0);
        for (int q = 0; q < 49; ++q) {
            const std::vector<double> p = run.population(q);
            for (unsigned n = 0; n < run.cells(); ++n) rho[n] += p[n];
        }
        const std::vector<double> density = run.field(2), ux = run.field(3), theta = run.field(5);
        for (unsigned n = 0; n < run.cells(); ++n) {
            const unsigned x = n % W;
            SCOPED_TRACE(::testing::Message() << "cell " << x << "," << n / W);
            EXPECT_NEAR(rho[n], 1.0, 1e-10);
            if (x == 3 || x == W - 4) {  // next to the edge columns (which write no fields)
                EXPECT_NEAR(density[n], 1.0, 1e-10);
                EXPECT_NEAR(ux[n], c.ux, 1e-10);
                EXPECT_NEAR(theta[n], c.theta, 1e-10);
            }
        }
    }
}

// From a state that differs from cell to cell, the dynamic-weight step's three
// edge columns on either side stream the populations of their source cells
// (x + 3 on the left, x - 4 on the right) as they stood before the step,
// unchanged, wrapped at the lattice edges.
template <class T>
void dynamicWeightEdgeColumnsCopyTheirSources() {
    LayerGuard guard;
    constexpr unsigned W = 16, H = 8, P = W * H;
    CaseValues values;
    values.constants.v_inf_x = 0.1;
    StepRun<T> run(freshDir(), W, H, values);
    run.initialise(Weights::Dynamic);
    // Neighbouring cells (and cells up to 12 apart) differ in every population.
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = run.population(q);
        for (unsigned n = 0; n < P; ++n) p[n] = static_cast<T>(p[n] * (1.0 + 0.002 * ((7 * n + q) % 13)));
        run.setPopulation(q, p);
    }
    const std::vector<T> before = run.allPopulations();
    run.step(Weights::Dynamic);
    ASSERT_TRUE(run.errors().empty());
    expectEdgeColumnsStreamTheirSources(before, run.allPopulations(), W, H, LeavingX::Wrapped);
}

TEST(StepPhysics, DynamicWeightEdgeColumnsStreamTheStartOfStepPopulationsOfTheirSources) {
    {
        SCOPED_TRACE("float");
        dynamicWeightEdgeColumnsCopyTheirSources<float>();
    }
    {
        SCOPED_TRACE("double");
        dynamicWeightEdgeColumnsCopyTheirSources<double>();
    }
}

float halfToFloat(std::uint16_t h) {
    __half v;
    std::memcpy(&v, &h, sizeof(h));
    return __half2float(v);
}

// The single-precision dynamic-weight step keeps (lambda2, lambda3) in plane 1
// and its relaxation factor in plane 6; the double build stores the factor in
// plane 1 (its cache is all in plane 0). At the reference temperature the
// dynamic weights equal the constant ones, so both steps cache the same
// multipliers.
TEST(StepPhysics, DynamicWeightStepKeepsTheMultiplierCache) {
    LayerGuard guard;
    CaseValues values;
    values.constants.v_inf_x = 0.2;
    values.params.trigger3 = 0.75;
    {
        StepRun<float> constant(freshDir(), 16, 16, values);
        constant.initialise();
        StepRun<float> dynamic(freshDir(), 16, 16, values);
        dynamic.initialise();
        for (int s = 0; s < 3; ++s) {
            constant.step(Weights::Constant);
            dynamic.step(Weights::Dynamic);
        }
        ASSERT_TRUE(dynamic.errors().empty());
        const std::vector<float> c0 = constant.field(0), c1 = constant.field(1);
        const std::vector<float> d0 = dynamic.field(0), d1 = dynamic.field(1), d6 = dynamic.field(6);
        for (unsigned n = 0; n < dynamic.cells(); ++n) {
            const unsigned x = n % 16;
            if (x < 3 || x > 12) continue;  // edge columns write no fields
            std::uint32_t w[4];
            std::memcpy(&w[0], &c0[n], 4);
            std::memcpy(&w[1], &c1[n], 4);
            std::memcpy(&w[2], &d0[n], 4);
            std::memcpy(&w[3], &d1[n], 4);
            const float lc[4] = {halfToFloat(w[0] & 0xFFFF), halfToFloat(w[0] >> 16), halfToFloat(w[1] & 0xFFFF),
                                 halfToFloat(w[1] >> 16)};
            const float ld[4] = {halfToFloat(w[2] & 0xFFFF), halfToFloat(w[2] >> 16), halfToFloat(w[3] & 0xFFFF),
                                 halfToFloat(w[3] >> 16)};
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(ld[i], lc[i], 2e-3f * (1 + std::fabs(lc[i]))) << n << " " << i;
            // Near equilibrium the factor is 2 (not scaled by trigger3).
            EXPECT_EQ(d6[n], 2.0f) << n;
        }
        const std::vector<float> ux = dynamic.field(3);
        for (unsigned n = 0; n < dynamic.cells(); ++n)
            if (n % 16 >= 3 && n % 16 <= 12) {
                EXPECT_NEAR(ux[n], 0.2f, 2e-5f) << n;
            }
    }
    {
        StepRun<double> run(freshDir(), 16, 16, values);
        run.initialise();
        for (int s = 0; s < 2; ++s) run.step(Weights::Dynamic);
        const std::vector<double> p1 = run.field(1);
        for (unsigned n = 0; n < run.cells(); ++n) {
            const unsigned x = n % 16;
            if (x < 3 || x > 12) continue;
            EXPECT_EQ(p1[n], 2.0) << n;
        }
    }
}

}  // namespace
}  // namespace steptest
