// Gas dynamics of whole steps against exact answers: an acoustic pulse moves at
// the speed of sound of the gas, sqrt(gamma theta) with gamma = 1.4, and a shock
// tube follows the exact solution of its Riemann problem.
#include <algorithm>
#include <cmath>

#include "tests/Step/step_test_support.h"

namespace steptest {
namespace {

constexpr double kGamma = 1.4;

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

// Mean density of each column (field plane 2 of the last step).
template <class T>
std::vector<double> columnDensity(const StepRun<T>& run) {
    const dim3 g = run.grid();
    const std::vector<T> rho = run.field(2);
    std::vector<double> col(g.x, 0.0);
    for (unsigned y = 0; y < g.y; ++y)
        for (unsigned x = 0; x < g.x; ++x) col[x] += rho[y * g.x + x] / g.y;
    return col;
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

// Exact solution of the Riemann problem of an ideal gas (gamma = 1.4) between a
// left and a right state at rest or moving, sampled at x / t: a shock or a
// rarefaction on each side of a contact, the star pressure by Newton iteration
// on the pressure function.
struct Gas {
    double rho, u, p;
};

class ExactRiemann {
public:
    ExactRiemann(Gas left, Gas right) : L_(left), R_(right) {
        cL_ = std::sqrt(kGamma * L_.p / L_.rho);
        cR_ = std::sqrt(kGamma * R_.p / R_.rho);
        double p = 0.5 * (L_.p + R_.p);
        for (int i = 0; i < 100; ++i) {
            double fL, dL, fR, dR;
            side(L_, cL_, p, fL, dL);
            side(R_, cR_, p, fR, dR);
            const double next = std::max(1e-12, p - (fL + fR + (R_.u - L_.u)) / (dL + dR));
            const bool done = std::fabs(next - p) < 1e-15 * p;
            p = next;
            if (done) break;
        }
        pStar_ = p;
        double fL, dL, fR, dR;
        side(L_, cL_, p, fL, dL);
        side(R_, cR_, p, fR, dR);
        uStar_ = 0.5 * (L_.u + R_.u) + 0.5 * (fR - fL);
    }
    double pStar() const { return pStar_; }
    double uStar() const { return uStar_; }
    // Speed of the right-moving shock (the right wave must be a shock).
    double rightShockSpeed() const {
        const double g = kGamma;
        return R_.u + cR_ * std::sqrt((g + 1) / (2 * g) * pStar_ / R_.p + (g - 1) / (2 * g));
    }
    double rightStarDensity() const { return starDensity(R_, pStar_); }

    // State at x / t = xi.
    Gas sample(double xi) const {
        const double g = kGamma;
        if (xi <= uStar_) {
            if (pStar_ > L_.p) {  // left shock
                const double S = L_.u - cL_ * std::sqrt((g + 1) / (2 * g) * pStar_ / L_.p + (g - 1) / (2 * g));
                return xi <= S ? L_ : Gas{starDensity(L_, pStar_), uStar_, pStar_};
            }
            const double head = L_.u - cL_;
            const double cStar = cL_ * std::pow(pStar_ / L_.p, (g - 1) / (2 * g));
            if (xi <= head) return L_;
            if (xi >= uStar_ - cStar) return Gas{L_.rho * std::pow(pStar_ / L_.p, 1 / g), uStar_, pStar_};
            const double c = 2 / (g + 1) * (cL_ + (g - 1) / 2 * (L_.u - xi));
            const double u = 2 / (g + 1) * (cL_ + (g - 1) / 2 * L_.u + xi);
            const double rho = L_.rho * std::pow(c / cL_, 2 / (g - 1));
            return Gas{rho, u, L_.p * std::pow(c / cL_, 2 * g / (g - 1))};
        }
        if (pStar_ > R_.p) {  // right shock
            return xi >= rightShockSpeed() ? R_ : Gas{rightStarDensity(), uStar_, pStar_};
        }
        const double head = R_.u + cR_;
        const double cStar = cR_ * std::pow(pStar_ / R_.p, (g - 1) / (2 * g));
        if (xi >= head) return R_;
        if (xi <= uStar_ + cStar) return Gas{R_.rho * std::pow(pStar_ / R_.p, 1 / g), uStar_, pStar_};
        const double c = 2 / (g + 1) * (cR_ - (g - 1) / 2 * (R_.u - xi));
        const double u = 2 / (g + 1) * (-cR_ + (g - 1) / 2 * R_.u + xi);
        const double rho = R_.rho * std::pow(c / cR_, 2 / (g - 1));
        return Gas{rho, u, R_.p * std::pow(c / cR_, 2 * g / (g - 1))};
    }

private:
    // Pressure function of one side and its derivative.
    static void side(const Gas& s, double c, double p, double& f, double& d) {
        const double g = kGamma;
        if (p > s.p) {
            const double A = 2 / ((g + 1) * s.rho), B = (g - 1) / (g + 1) * s.p;
            const double r = std::sqrt(A / (p + B));
            f = (p - s.p) * r;
            d = r * (1 - 0.5 * (p - s.p) / (p + B));
        } else {
            f = 2 * c / (g - 1) * (std::pow(p / s.p, (g - 1) / (2 * g)) - 1);
            d = 1 / (s.rho * c) * std::pow(p / s.p, -(g + 1) / (2 * g));
        }
    }
    static double starDensity(const Gas& s, double p) {
        const double g = kGamma, r = p / s.p, k = (g - 1) / (g + 1);
        return s.rho * (r + k) / (k * r + 1);
    }

    Gas L_, R_;
    double cL_, cR_, pStar_ = 0, uStar_ = 0;
};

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
    const double theta = Pipeline2D::THETA0;
    const unsigned W = 300, location = 120, steps = 100;
    CaseValues values;
    values.params.riemann = true;
    values.params.location = location;
    values.params.P_RATIO = 8.0;
    values.params.T_RATIO = 1.25;
    values.constants.T_MAX = theta;
    values.constants.boundary_id_x = 2;
    StepRun<double> run(freshDir(), W, 4, values, dim3(16, 4, 1));
    run.initialise();
    for (unsigned s = 0; s < steps; ++s) run.step(Weights::Constant);
    ASSERT_TRUE(run.errors().empty());
    const std::vector<double> rho = columnDensity(run);  // fields of the last step: time `steps`

    const ExactRiemann exact({1.0, 0.0, theta}, {0.125, 0.0, 0.125 * 0.8 * theta});
    const double interface = location - 0.5, t = steps;
    double l1 = 0;
    unsigned count = 0;
    for (unsigned x = 3; x + 3 < W; ++x, ++count) l1 += std::fabs(rho[x] - exact.sample((x - interface) / t).rho);
    EXPECT_LT(l1 / count, 9e-3);
    // The shock: the last column (from the right) above the mid density of the jump.
    const double mid = 0.5 * (exact.rightStarDensity() + 0.125);
    unsigned i = W - 4;
    while (i > 0 && rho[i] < mid) --i;
    const double shock = i + (rho[i] - mid) / (rho[i] - rho[i + 1]);
    const double expected = interface + exact.rightShockSpeed() * t;
    EXPECT_NEAR(shock, expected, 2.0);
    // The plateau of shocked gas between the contact and the shock.
    const double contact = interface + exact.uStar() * t;
    double plateau = 0;
    unsigned cells = 0;
    for (unsigned x = static_cast<unsigned>(contact) + 10; x + 10 < expected; ++x, ++cells) plateau += rho[x];
    EXPECT_NEAR(plateau / cells / exact.rightStarDensity(), 1.0, 0.01);
}

}  // namespace
}  // namespace steptest
