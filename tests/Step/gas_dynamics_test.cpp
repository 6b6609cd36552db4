// Gas dynamics of whole steps against exact answers: an acoustic pulse moves at
// the speed of sound of the gas, sqrt(gamma theta) with gamma = 1.4, and a shock
// tube follows the exact solution of its Riemann problem.
#include <algorithm>
#include <cmath>

#include "tests/Step/shock_tube.h"
#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

// Centroid of v - background over the cells within `half` of the largest
// value of v in [from, to).
double pulsePosition(const std::vector<double>& v, double background, unsigned from, unsigned to, unsigned half) {
    unsigned best = from;
    for (unsigned i = from; i < to; ++i)
        if (v[i] > v[best]) best = i;
    double mass = 0, moment = 0;
    for (unsigned i = best - half; i <= best + half; ++i) {
        mass += v[i] - background;
        moment += i * (v[i] - background);
    }
    return moment / mass;
}

// A small Gaussian bump of density at constant temperature (f and g scaled
// together) on a gas at rest, periodic in x and y: it splits into two acoustic
// pulses; the right-moving one is tracked between two times.
template <class T>
double pulseSpeed(Weights weights, double theta, unsigned W, unsigned t1, unsigned t2) {
    CaseValues values;
    values.constants.T_MAX = theta;
    StepRun<T> run(freshDir(), W, 4, values, dim3(16, 4, 1));
    run.initialise(weights);
    const double x0 = W / 2.0, sigma = 3.0, amplitude = 1e-3;
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = run.population(q);
        for (unsigned n = 0; n < run.cells(); ++n) {
            const double d = (n % W) - x0;
            p[n] = static_cast<T>(p[n] * (1 + amplitude * std::exp(-d * d / (2 * sigma * sigma))));
        }
        run.setPopulation(q, p);
    }
    double at1 = 0;
    for (unsigned s = 1; s <= t2; ++s) {
        run.step(weights);
        if (s == t1) at1 = pulsePosition(columnDensity(run), 1.0, static_cast<unsigned>(x0 + 20), W - 20, 16);
    }
    EXPECT_TRUE(run.errors().empty());
    const double at2 = pulsePosition(columnDensity(run), 1.0, static_cast<unsigned>(x0 + 20), W - 20, 16);
    return (at2 - at1) / (t2 - t1);
}

// Constant weights at their reference temperature, and dynamic weights away
// from it (which start from their own equilibrium; the dynamic-weight edge
// columns lie beyond the pulses). Measured: -0.17% and -0.36% off the speed
// of sound.
TEST(GasDynamics, AcousticPulseMovesAtTheSpeedOfSound) {
    LayerGuard guard;
    struct Case {
        Weights weights;
        double theta;
    };
    const Case cases[] = {{Weights::Constant, Pipeline2D::THETA0}, {Weights::Dynamic, 0.9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << (k.weights == Weights::Constant ? "constant" : "dynamic")
                                          << " weights, theta " << k.theta);
        const double speed = pulseSpeed<double>(k.weights, k.theta, 160, 30, 60);
        EXPECT_NEAR(speed / std::sqrt(kGamma * k.theta), 1.0, 0.01);
    }
}

// Sod's problem checks the solver itself: p* = 0.30313, u* = 0.92745,
// rho*_R = 0.26557, shock speed 1.75216 (left 1, 0, 1; right 0.125, 0, 0.1),
// published values.
TEST(GasDynamics, ExactRiemannSolverReproducesSodsProblem) {
    const ExactRiemann sod({1.0, 0.0, 1.0}, {0.125, 0.0, 0.1});
    EXPECT_NEAR(sod.pStar(), 0.30313, 1e-5);
    EXPECT_NEAR(sod.uStar(), 0.92745, 1e-5);
    EXPECT_NEAR(sod.rightStarDensity(), 0.26557, 1e-5);
    EXPECT_NEAR(sod.rightShockSpeed(), 1.75216, 1e-5);
    EXPECT_NEAR(sod.sample(0.0).rho, 0.42632, 1e-5);  // left star state, behind the contact
    EXPECT_EQ(sod.sample(-1.2).rho, 1.0);
    EXPECT_EQ(sod.sample(1.8).rho, 0.125);
    // The mirrored problem has the mirrored solution (shock to the left).
    const ExactRiemann mirrored({0.125, 0.0, 0.1}, {1.0, 0.0, 1.0});
    for (double xi : {-1.8, -1.6, -1.0, -0.5, 0.0, 0.3, 0.8, 1.2}) {
        SCOPED_TRACE(xi);
        EXPECT_NEAR(mirrored.sample(xi).rho, sod.sample(-xi).rho, 1e-12);
        EXPECT_NEAR(mirrored.sample(xi).u, -sod.sample(-xi).u, 1e-12);
        EXPECT_NEAR(mirrored.sample(xi).p, sod.sample(-xi).p, 1e-12);
    }
}

// Shock tube: left (1, 0, theta0), right (1/8, 0, 0.8 theta0), a pressure
// ratio of 10, held at both ends by the prescribed wall columns; 300 by 4
// cells, 100 steps, in which the shock runs 146 cells. The density matches the
// exact solution for gamma = 1.4 (p = rho theta): measured mean error 6.95e-3
// over the interior columns, shock 0.7 cells behind its exact position, the
// shocked gas 0.45% too dense.
TEST(GasDynamics, ShockTubeMatchesTheExactRiemannSolution) {
    LayerGuard guard;
    const ShockTubeResult r = runSodShockTube<double>(freshDir(), Weights::Constant, 300, 4, 120, 100, dim3(16, 4, 1));
    ASSERT_FALSE(r.failed);
    EXPECT_LT(r.l1, 9e-3);
    EXPECT_NEAR(r.shock, r.exactShock, 2.0);
    EXPECT_NEAR(r.plateau, 1.0, 0.01);
}

// The same shock tube with dynamic weights on 240 by 8 cells (jump at column
// 96, 80 steps), in both builds. Every cell relaxes with the weights of its own
// temperature (about 0.49 to 0.82 here), and the cells next to the initial
// jump relax as fully as the others: the populations streaming in from the
// other side grow towards the local equilibrium and do not limit the
// relaxation factor. Measured: mean error 7.08e-3 (float and double), shock
// 0.11 cells behind its exact position, shocked gas 0.6% too dense. (With the
// growing populations in the positivity bound: 2.56e-2 and 1.86 cells.)
TEST(GasDynamics, DynamicWeightShockTubeMatchesTheExactRiemannSolution) {
    LayerGuard guard;
    for (bool dbl : {false, true}) {
        SCOPED_TRACE(dbl ? "double" : "float");
        const ShockTubeResult r =
            dbl ? runSodShockTube<double>(freshDir(), Weights::Dynamic, 240, 8, 96, 80, dim3(16, 8, 1))
                : runSodShockTube<float>(freshDir(), Weights::Dynamic, 240, 8, 96, 80, dim3(16, 8, 1));
        ASSERT_FALSE(r.failed);
        EXPECT_LT(r.l1, 1e-2);
        EXPECT_NEAR(r.shock, r.exactShock, 1.0);
        EXPECT_NEAR(r.plateau, 1.0, 0.01);
    }
}

}  // namespace
}  // namespace steptest
