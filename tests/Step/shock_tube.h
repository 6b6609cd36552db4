// Shock tubes against the exact solution of their Riemann problem: the exact
// solver, and Sod's shock tube run through whole steps and measured against it
// (used by the gas-dynamics tests).
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "tests/Step/step_driver.h"

namespace steptest {

// The adiabatic exponent of the exact solutions' gas, written out so that the
// references stay independent of the solver's constants.
constexpr double kGamma = 1.4;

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

// A shock tube's density against the exact solution.
struct ShockTubeResult {
    double l1 = 0;             // mean |rho - exact| over the columns 3 to W - 4
    double shock = 0;          // shock position: where the density crosses the mid value of the jump
    double exactShock = 0;     // the exact shock position
    double plateau = 0;        // mean density of the shocked gas over the exact one
    bool failed = false;       // a CUDA error was found during the run
};

// Sod's problem in lattice units: left (1, 0, theta0), right (1/8, 0, 0.8 theta0)
// (pressure ratio 10) with the jump between columns location - 1 and location,
// on W x H cells, run for `steps` steps with the chosen weight model and
// measured at time `steps` (the fields of the last step). Constant weights
// hold both ends with the prescribed wall columns, dynamic weights with their
// edge columns; each starts from the equilibrium of its own weights.
template <class T>
ShockTubeResult runSodShockTube(const std::string& dir, Weights weights, unsigned W, unsigned H, unsigned location,
                                unsigned steps, dim3 threads) {
    const double theta = Pipeline2D::THETA0;
    CaseValues values;
    values.params.riemann = true;
    values.params.location = location;
    values.params.P_RATIO = 8.0;
    values.params.T_RATIO = 1.25;
    values.constants.T_MAX = theta;
    values.constants.boundary_id_x = 2;
    StepRun<T> run(dir, W, H, values, threads);
    run.initialise(weights);
    for (unsigned s = 0; s < steps; ++s) run.step(weights);
    ShockTubeResult r;
    r.failed = !run.errors().empty();
    const std::vector<double> rho = columnDensity(run);

    const ExactRiemann exact({1.0, 0.0, theta}, {0.125, 0.0, 0.125 * 0.8 * theta});
    const double interface = location - 0.5, t = steps;
    unsigned count = 0;
    for (unsigned x = 3; x + 3 < W; ++x, ++count) r.l1 += std::fabs(rho[x] - exact.sample((x - interface) / t).rho);
    r.l1 /= count;
    // The shock: the last column (from the right) above the mid density of the jump.
    const double mid = 0.5 * (exact.rightStarDensity() + 0.125);
    unsigned i = W - 4;
    while (i > 0 && rho[i] < mid) --i;
    r.shock = i + (rho[i] - mid) / (rho[i] - rho[i + 1]);
    r.exactShock = interface + exact.rightShockSpeed() * t;
    // The plateau of shocked gas between the contact and the shock.
    const double contact = interface + exact.uStar() * t;
    double plateau = 0;
    unsigned cells = 0;
    for (unsigned x = static_cast<unsigned>(contact) + 10; x + 10 < r.exactShock; ++x, ++cells) plateau += rho[x];
    r.plateau = plateau / cells / exact.rightStarDensity();
    return r;
}

}  // namespace steptest
