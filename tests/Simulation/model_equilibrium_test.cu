// The equilibrium solver: the four forms, their stop rules and limits, the
// not-a-number handling and the positivity statistics.
#include "model_test_support.h"

namespace {

using namespace model_test;

enum class Form { FusedConst, FusedDyn, BoundaryConst, BoundaryDyn };
const char* name(Form f) {
    switch (f) {
        case Form::FusedConst: return "fused, constant weights";
        case Form::FusedDyn: return "fused, dynamic weights";
        case Form::BoundaryConst: return "boundary, constant weights";
        case Form::BoundaryDyn: return "boundary, dynamic weights";
    }
    return "";
}
bool dynamic(Form f) { return f == Form::FusedDyn || f == Form::BoundaryDyn; }
int limit(Form f) {
    switch (f) {
        case Form::FusedConst: return 200;
        case Form::FusedDyn: return 60;
        case Form::BoundaryConst: return 200;
        case Form::BoundaryDyn: return 30;
    }
    return 0;
}
const Form kForms[] = {Form::FusedConst, Form::FusedDyn, Form::BoundaryConst, Form::BoundaryDyn};

template <class T>
struct Solve {
    Properties<T> props;
    T lambda[4];
    T f[49];
    T feq[49];
    Vec3<T> R;
    int it;
    T W[4];  // the cell's 1-D weights (dynamic forms)
};

// Runs one form for every cell of the lattice, starting from lambda0[n].
template <class T>
std::vector<Solve<T>> solveCells(Lattice<T>& lat, Form form, const std::vector<std::array<T, 4>>& lambda0) {
    const unsigned cells = lat.P;
    std::vector<T> flat;
    for (const auto& l : lambda0) flat.insert(flat.end(), l.begin(), l.end());
    DeviceArray<T> start(flat);
    DeviceArray<Solve<T>> out(cells);
    DeviceArray<T> rows(4 * WEIGHT_COLUMNS);
    T* pstart = start.data;
    Solve<T>* pout = out.data;
    T* prows = rows.data;
    auto* fT = lat.fTable;
    auto* gT = lat.gTable;
    auto* table = lat.table;
    const unsigned P = lat.P;
    runThreads(cells, [=](unsigned n) {
        Solve<T>& s = pout[n];
        const unsigned t = n;  // column of this cell in the weight rows
        T(*ws)[WEIGHT_COLUMNS] = reinterpret_cast<T(*)[WEIGHT_COLUMNS]>(prows);
        getCellPropertiesDual(fT, gT, table, s.props, n);
        const Vec4<T> W = _getWeights(s.props.theta);
        ws[0][t] = s.W[0] = W.x;
        ws[1][t] = s.W[1] = W.y;
        ws[2][t] = s.W[2] = W.z;
        ws[3][t] = s.W[3] = W.w;
        for (int i = 0; i < 4; ++i) s.lambda[i] = pstart[4 * n + i];
        T g[49];
        switch (form) {
            case Form::FusedConst:
                s.R = equilibriumGenericDualFused(fT, gT, s.lambda, s.f, s.feq, table, s.props, n, 0u);
                s.it = static_cast<int>(s.R.z);
                break;
            case Form::FusedDyn:
                s.R = equilibriumGenericDualFused(ws, fT, gT, s.lambda, s.f, s.feq, table, s.props, n, t);
                s.it = static_cast<int>(s.R.z);
                break;
            case Form::BoundaryConst:
                s.it = equilibriumGenericDual(s.lambda, s.props, n);
                s.R = evalEquilibrium(s.f, g, s.feq, s.lambda, table, s.props, n, std::int64_t{P});
                break;
            case Form::BoundaryDyn:
                s.it = equilibriumGenericDual(s.lambda, ws, s.props, t);
                s.R = evalEquilibrium(s.f, g, s.feq, s.lambda, ws, table, s.props, n, std::int64_t{P}, t);
                break;
        }
    });
    return out.download();
}

// Fills cell n with the reference equilibrium of states[n], perturbed by a
// small symmetric pattern (so that f differs from its equilibrium).
template <class T>
void setStates(Lattice<T>& lat, const std::vector<State>& states, double perturbation) {
    using S = typename Lattice<T>::S;
    const auto w = constantWeightsLD();
    const auto v = velocities();
    for (unsigned n = 0; n < states.size(); ++n) {
        const auto feq = referenceFeq(referenceMultipliers(states[n], w), w);
        std::array<S, 49> f{}, g{};
        for (int q = 0; q < 49; ++q) {
            // A symmetric reshaping of the (0,0), (1,1), (2,0) and (0,2) shells.
            long double shape = 0;
            const int ax = std::abs(v[q].x), ay = std::abs(v[q].y);
            if (ax == 1 && ay == 1) shape = 1;
            if (ax == 0 && ay == 0) shape = -4;
            if (ax == 2 && ay == 0) shape = 0.5L;
            if (ax == 0 && ay == 2) shape = 0.5L;
            f[q] = static_cast<S>(feq[q] * (1 + perturbation * shape * 0.1L));
            g[q] = static_cast<S>(kG * states[n].theta * feq[q]);
        }
        lat.setCell(n, f, g);
    }
}

// Moments of feq (rho, jx, jy, E with the basis |c|^2 + kG theta) relative to the targets.
template <class T>
double momentError(const Solve<T>& s) {
    std::array<long double, 49> feq{};
    for (int q = 0; q < 49; ++q) feq[q] = s.feq[q];
    const auto m = equilibriumMoments(feq, s.props.theta);
    const long double target[4] = {s.props.rho, s.props.rho * s.props.ux, s.props.rho * s.props.uy, s.props.E};
    double err = 0;
    for (int i = 0; i < 4; ++i) err = std::max(err, static_cast<double>(std::fabs(m[i] - target[i]) / target[0]));
    return err;
}

const std::vector<State> kStates = {
    {1.0, 0.0, 0.0, 0.697954},  // rest at the reference temperature
    {1.0, 0.3, -0.2, 0.7},      // subsonic
    {0.5, 1.2, 0.1, 0.6},       // supersonic (sound speed about 0.92)
    {1.0, 1.4, 0.0, 0.697954},  // inflow of the wedge cases
    {1.5, -0.2, 0.6, 1.1},      // hot
    {0.7, 0.1, 0.2, 0.42},      // cold
};

// Accuracy of the moments of a converged equilibrium, relative to the density
// (the stop rules bound the last update of the multipliers, not the moments).
template <class T>
constexpr double kMomentTol = std::is_same_v<T, float> ? 3e-5 : 1e-12;
template <class T>
constexpr double kLambdaTol = std::is_same_v<T, float> ? 2e-4 : 1e-10;

template <class T>
struct Equilibrium : ::testing::Test {
    void TearDown() override { cudaDeviceReset(); }
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Equilibrium, Precisions);

TYPED_TEST(Equilibrium, FromZeroMultipliersEveryFormMatchesTheTargetMoments) {
    using T = TypeParam;
    const unsigned cells = static_cast<unsigned>(kStates.size());
    Lattice<T> lat(cells, 1);
    setStates(lat, kStates, 0.01);
    const std::vector<std::array<T, 4>> zero(cells, std::array<T, 4>{0, 0, 0, 0});
    const auto wRef = constantWeightsLD();
    for (Form form : kForms) {
        SCOPED_TRACE(name(form));
        const auto r = solveCells(lat, form, zero);
        // In double precision the dynamic boundary form halves every update
        // below 1e-6 and may spend its 30 iterations before |d| < 1e-13.
        const bool slow = std::is_same_v<T, double> && form == Form::BoundaryDyn;
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            EXPECT_LE(r[n].it, limit(form) - (slow ? 0 : 1));
            EXPECT_GT(r[n].it, 0);
            EXPECT_LT(momentError(r[n]), slow ? 1e-9 : kMomentTol<T>);
            // The multipliers agree with the long double reference for the same weights.
            std::array<long double, 4> ref{};
            if (dynamic(form)) {
                ref = referenceMultipliers({r[n].props.rho, r[n].props.ux, r[n].props.uy, r[n].props.theta},
                                           productWeights({r[n].W[0], r[n].W[1], r[n].W[2], r[n].W[3]}));
            } else {
                ref = referenceMultipliers({r[n].props.rho, r[n].props.ux, r[n].props.uy, r[n].props.theta}, wRef);
            }
            for (int i = 0; i < 4; ++i) {
                EXPECT_NEAR(r[n].lambda[i], static_cast<double>(ref[i]), kLambdaTol<T>) << i;
            }
        }
    }
}

TYPED_TEST(Equilibrium, FromExactMultipliersEveryFormStopsAtOnce) {
    using T = TypeParam;
    // Moderate states: at high Mach numbers or energies the single-precision
    // residual of the exact multipliers alone can exceed the 2e-6 stop rule of
    // the dynamic boundary form.
    const std::vector<State> states = {kStates[0], kStates[1], kStates[5]};
    const unsigned cells = static_cast<unsigned>(states.size());
    Lattice<T> lat(cells, 1);
    setStates(lat, states, 0.01);
    const std::vector<std::array<T, 4>> zero(cells, std::array<T, 4>{0, 0, 0, 0});
    const auto wRef = constantWeightsLD();
    for (Form form : kForms) {
        SCOPED_TRACE(name(form));
        // The exact multipliers (long double reference, rounded) for the weights the form uses.
        const auto probe = solveCells(lat, form, zero);
        std::vector<std::array<T, 4>> exact;
        for (const auto& s : probe) {
            const State st{s.props.rho, s.props.ux, s.props.uy, s.props.theta};
            const auto ref = dynamic(form) ? referenceMultipliers(st, productWeights({s.W[0], s.W[1], s.W[2], s.W[3]}))
                                           : referenceMultipliers(st, wRef);
            exact.push_back({static_cast<T>(ref[0]), static_cast<T>(ref[1]), static_cast<T>(ref[2]), static_cast<T>(ref[3])});
        }
        const auto again = solveCells(lat, form, exact);
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(again[n].it, 0);
            for (int i = 0; i < 4; ++i) {
                if (form == Form::BoundaryConst || form == Form::BoundaryDyn) {
                    // Stops before the update: the multipliers are unchanged.
                    EXPECT_EQ(again[n].lambda[i], exact[n][i]) << i;
                } else {
                    // Applies the (tiny) final update.
                    EXPECT_NEAR(again[n].lambda[i], exact[n][i], Precision<T>::tol) << i;
                }
            }
        }
    }
}

// The momentum flux of the equilibrium, sum feq c c^T, is the pressure tensor of
// an ideal gas with p = rho theta plus the convective part rho u u^T: exactly
// (to the solver's tolerance) at rest, where the product weights make feq
// isotropic and the energy constraint fixes the trace; in motion up to the
// lattice's own anisotropy. Both weight models, moments from the cell's
// populations.
TYPED_TEST(Equilibrium, PressureTensorIsRhoThetaPlusRhoUU) {
    using T = TypeParam;
    struct Case {
        State s;
        double tol;  // relative to rho theta
    };
    const double atRest = std::is_same_v<T, float> ? 5e-6 : 1e-12;
    const Case cases[] = {
        {{1.0, 0.0, 0.0, 0.697954}, atRest}, {{1.3, 0.0, 0.0, 0.5}, atRest},     {{0.8, 0.0, 0.0, 1.0}, atRest},
        {{1.0, 0.3, 0.0, 0.58}, 1e-3},       {{1.0, 0.6, 0.0, 0.697954}, 1e-3}, {{1.2, 0.3, -0.4, 0.697954}, 1e-3},
        {{0.9, -0.2, 0.5, 0.8}, 1e-3},
    };
    std::vector<State> states;
    for (const Case& c : cases) states.push_back(c.s);
    const unsigned cells = static_cast<unsigned>(states.size());
    Lattice<T> lat(cells, 1);
    setStates(lat, states, 0.0);  // the cells hold exactly the states' moments
    const std::vector<std::array<T, 4>> zero(cells, std::array<T, 4>{0, 0, 0, 0});
    const auto v = velocities();
    for (Form form : {Form::FusedConst, Form::FusedDyn}) {
        SCOPED_TRACE(name(form));
        const auto r = solveCells(lat, form, zero);
        for (unsigned n = 0; n < cells; ++n) {
            const State& s = cases[n].s;
            SCOPED_TRACE(::testing::Message() << "rho " << s.rho << " u (" << s.ux << ", " << s.uy << ") theta "
                                              << s.theta);
            long double pxx = 0, pxy = 0, pyy = 0;
            for (int q = 0; q < 49; ++q) {
                pxx += static_cast<long double>(r[n].feq[q]) * v[q].x * v[q].x;
                pxy += static_cast<long double>(r[n].feq[q]) * v[q].x * v[q].y;
                pyy += static_cast<long double>(r[n].feq[q]) * v[q].y * v[q].y;
            }
            const double p = s.rho * s.theta;
            EXPECT_NEAR(static_cast<double>(pxx), p + s.rho * s.ux * s.ux, cases[n].tol * p);
            EXPECT_NEAR(static_cast<double>(pyy), p + s.rho * s.uy * s.uy, cases[n].tol * p);
            EXPECT_NEAR(static_cast<double>(pxy), s.rho * s.ux * s.uy, cases[n].tol * p);
        }
        // At rest at the reference temperature the equilibrium is the constant
        // weight table itself: all four multipliers vanish.
        if (form == Form::FusedConst) {
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[0].lambda[i], 0.0, Precision<T>::tol) << i;
        }
    }
}

TEST(Equilibrium, DynamicFormsApplyUpdatesBelowOneMillionthAtHalfLength) {
    // Double build, multipliers moved off the solution by `offset` in lambda0
    // and lambda1 (first |d| = offset sqrt 2). A first update of at least 1e-6
    // is a full Newton step, after which the quadratic convergence leaves only
    // a few halved steps; below 1e-6 every step is halved and the error
    // shrinks by about 2 per iteration until |d| < 1e-13, about 20 iterations.
    Lattice<double> lat(2, 1);
    setStates(lat, {kStates[1], kStates[4]}, 0.01);
    const std::vector<std::array<double, 4>> zero(2, std::array<double, 4>{0, 0, 0, 0});
    struct Offset {
        double offset;
        bool halved;
    };
    const Offset offsets[] = {{1e-7, true}, {6e-7, true}, {1e-6, false}, {2e-6, false}};
    for (Form form : {Form::FusedDyn, Form::BoundaryDyn, Form::FusedConst, Form::BoundaryConst}) {
        SCOPED_TRACE(name(form));
        const auto exact = solveCells(lat, form, zero);
        for (const Offset& o : offsets) {
            SCOPED_TRACE(::testing::Message() << "offset " << o.offset);
            std::vector<std::array<double, 4>> near;
            for (const auto& s : exact)
                near.push_back({s.lambda[0] + o.offset, s.lambda[1] - o.offset, s.lambda[2], s.lambda[3]});
            const auto r = solveCells(lat, form, near);
            for (unsigned n = 0; n < 2; ++n) {
                if (!dynamic(form)) {
                    EXPECT_LE(r[n].it, 3) << n;
                } else if (o.halved) {
                    EXPECT_GE(r[n].it, 15) << n;
                    EXPECT_LE(r[n].it, 25) << n;
                } else {
                    EXPECT_LE(r[n].it, 10) << n;
                }
                EXPECT_LT(momentError(r[n]), 1e-12) << n;
            }
        }
    }
}

// Single-precision build: the dynamic-weight boundary form stops before an
// update once |d| < 2e-6. From multipliers 1e-6 off the first |d| stays below
// that (within the float noise of the moments) and the multipliers come back
// unchanged; from 3e-6 off it takes one update.
TEST(Equilibrium, FloatDynamicBoundaryFormStopsBelowTwoMillionths) {
    const std::vector<State> states = {kStates[0], kStates[1], kStates[5]};
    const unsigned cells = static_cast<unsigned>(states.size());
    Lattice<float> lat(cells, 1);
    setStates(lat, states, 0.01);
    const std::vector<std::array<float, 4>> zero(cells, std::array<float, 4>{0, 0, 0, 0});
    const auto exact = solveCells(lat, Form::BoundaryDyn, zero);
    for (const double offset : {1e-6, 3e-6}) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset);
        std::vector<std::array<float, 4>> near;
        for (const auto& s : exact)
            near.push_back({static_cast<float>(s.lambda[0] + offset), s.lambda[1], s.lambda[2], s.lambda[3]});
        const auto r = solveCells(lat, Form::BoundaryDyn, near);
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            if (offset < 2e-6) {
                EXPECT_EQ(r[n].it, 0);
                EXPECT_EQ(r[n].lambda[0], near[n][0]);
            } else {
                EXPECT_EQ(r[n].it, 1);
                EXPECT_NEAR(r[n].lambda[0], exact[n].lambda[0], 1e-6);
            }
        }
    }
}

TYPED_TEST(Equilibrium, NonConvergenceEndsAtTheLimitWithFiniteResults) {
    using T = TypeParam;
    using S = typename Lattice<T>::S;
    // A state near the edge of the velocity set: the Newton iteration overflows,
    // restarts from zero, overflows again and continues from the fallback
    // multipliers, and never meets the tolerance.
    Lattice<T> lat(1, 1);
    std::array<S, 49> f{}, g{};
    const auto v = velocities();
    for (int q = 0; q < 49; ++q) {
        f[q] = static_cast<S>(v[q].x == 3 ? 0.3 : 1e-3);
        g[q] = static_cast<S>(0.01);
    }
    f[0] = 0;  // the (0, 0) population is empty: the fused forms skip it for x
    lat.setCell(0, f, g);
    const std::vector<std::array<T, 4>> zero(1, std::array<T, 4>{0, 0, 0, 0});
    for (Form form : kForms) {
        SCOPED_TRACE(name(form));
        const auto r = solveCells(lat, form, zero);
        EXPECT_EQ(r[0].it, limit(form));
        if (form == Form::FusedConst || form == Form::BoundaryConst) {
            // The not-a-number guard keeps the multipliers finite.
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(r[0].lambda[i])) << i;
        }
        if (form == Form::FusedConst) {
            EXPECT_TRUE(std::isfinite(r[0].R.x));
            EXPECT_TRUE(std::isfinite(r[0].R.y));
            EXPECT_GT(r[0].R.x, 0);
            for (int q = 0; q < 49; ++q) EXPECT_TRUE(std::isfinite(r[0].feq[q])) << q;
        }
    }
}

// A non-finite start: the fused form restarts from zero and converges; the
// boundary form replaces the not-a-number update by the fallback multipliers.
// Those are the continuous Maxwellian's, which the weights (themselves about a
// Maxwellian at theta0) turn into one of about half the cell's temperature:
// outside the Newton basin for this cell, so the boundary form runs to its
// limit, with finite multipliers that do not depend on how the start broke.
TYPED_TEST(Equilibrium, NonFiniteStartsRestartFromZeroOrFromTheFallbackInTheConstantWeightForms) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const std::vector<std::array<T, 4>> starts = {
        {nan, nan, nan, nan},  // a not-a-number cache
        {inf, 0, 0, 0},        // a cached multiplier that overflowed the half
        {0, 0, 0, 400},        // exp overflows for every moving velocity
    };
    const unsigned cells = static_cast<unsigned>(starts.size());
    Lattice<T> lat(cells, 1);
    setStates(lat, std::vector<State>(cells, kStates[1]), 0.0);
    {
        SCOPED_TRACE(name(Form::FusedConst));
        const auto r = solveCells(lat, Form::FusedConst, starts);
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            EXPECT_LT(r[n].it, 40);
            EXPECT_LT(momentError(r[n]), kMomentTol<T>);
        }
    }
    {
        SCOPED_TRACE(name(Form::BoundaryConst));
        const auto r = solveCells(lat, Form::BoundaryConst, starts);
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(r[n].it, limit(Form::BoundaryConst));
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(std::isfinite(r[n].lambda[i])) << i;
                // Every start went through the same fallback values at its first update.
                EXPECT_EQ(r[n].lambda[i], r[0].lambda[i]) << i;
            }
        }
    }
    // The dynamic-weight forms have no such guard.
    for (Form form : {Form::FusedDyn, Form::BoundaryDyn}) {
        const auto r = solveCells(lat, form, starts);
        EXPECT_TRUE(std::isnan(r[0].lambda[0])) << name(form);
    }
}

TYPED_TEST(Equilibrium, FallbackMultipliersAreTheMaxwellBoltzmannExponent) {
    using T = TypeParam;
    const std::vector<Properties<T>> states = {
        {1, 0, 0, static_cast<T>(0.7), 0}, {static_cast<T>(0.5), static_cast<T>(1.2), static_cast<T>(-0.3), static_cast<T>(0.6), 0}};
    DeviceArray<Properties<T>> in(states);
    DeviceArray<T> out(4 * states.size());
    Properties<T>* pin = in.data;
    T* pout = out.data;
    runThreads(static_cast<unsigned>(states.size()), [=](unsigned n) {
        T l[4];
        fallbackMultipliers(pin[n], l);
        for (int i = 0; i < 4; ++i) pout[4 * n + i] = l[i];
    });
    const auto r = out.download();
    for (std::size_t n = 0; n < states.size(); ++n) {
        const auto& p = states[n];
        // exp(l0 + l1 cx + l2 cy + l3 |c|^2) = rho / (2 pi theta) exp(-|c - u|^2 / (2 theta))
        for (int cx = -3; cx <= 3; ++cx) {
            const int cy = 2 - std::abs(cx);
            const long double got = std::exp(static_cast<long double>(r[4 * n]) + r[4 * n + 1] * cx + r[4 * n + 2] * cy +
                                             r[4 * n + 3] * (cx * cx + cy * cy));
            const long double dx = cx - p.ux, dy = cy - p.uy;
            const long double mb = p.rho / (2 * M_PIl * p.theta) * std::exp(-(dx * dx + dy * dy) / (2 * p.theta));
            const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-6;
            EXPECT_NEAR(static_cast<double>(got / mb), 1.0, tol) << n << " " << cx;
        }
    }
}

TYPED_TEST(Equilibrium, PositivityBoundAndDeviationOfEachEvaluation) {
    using T = TypeParam;
    const unsigned cells = 2;
    Lattice<T> lat(cells, 1);
    setStates(lat, {kStates[2], kStates[4]}, 0.5);
    lat.setPopulation(30, 1, 0);  // an empty population in cell 1
    const std::vector<std::array<T, 4>> zero(cells, std::array<T, 4>{0, 0, 0, 0});
    for (Form form : kForms) {
        SCOPED_TRACE(name(form));
        const auto r = solveCells(lat, form, zero);
        for (unsigned n = 0; n < cells; ++n) {
            SCOPED_TRACE(n);
            const auto& s = r[n];
            long double x = 1e9L, y = 0;
            for (int q = 0; q < 49; ++q) {
                const long double f = s.f[q], feq = s.feq[q];
                if (form == Form::FusedConst) {
                    const long double a = -f / (feq - f);  // positive where feq < f
                    if (a > 0 && a < x) x = a;
                    y = std::max(y, std::fabs(f / feq - 1));
                } else if (form == Form::FusedDyn) {
                    // Only populations that relaxation decreases bound the path.
                    const long double a = f / std::fabs(feq - f);
                    if (feq < f && a >= 0 && a < x) x = a;
                    y = std::max(y, std::fabs(feq - f) / f);
                } else {
                    const long double a = -f / (feq - f);
                    if (a >= 0 && a < x) x = a;
                    y = std::max(y, std::fabs(feq - f) / feq);
                }
            }
            x *= 0.999000013L;
            if (n == 1 && !(form == Form::FusedConst || form == Form::FusedDyn)) {
                EXPECT_EQ(s.R.x, 0);  // the empty population bounds the path at 0
            }
            if (n == 1 && form == Form::FusedDyn) {
                EXPECT_TRUE(std::isinf(s.R.y));
            } else {
                EXPECT_NEAR(s.R.y, static_cast<double>(y), 1e-5 * static_cast<double>(y));
            }
            EXPECT_NEAR(s.R.x, static_cast<double>(x), 1e-5 * static_cast<double>(x));
            // The fused forms skip the empty population, which can only grow.
            if (n == 0 || form == Form::FusedConst || form == Form::FusedDyn) {
                EXPECT_GT(s.R.x, 0.5);
            }
        }
    }
}

TEST(Equilibrium, DebugInstanceAssertsOnANonFiniteResultAndReportsTheIterationLimit) {
    Lattice<float> lat(1, 1);
    std::array<float, 49> f{}, g{};
    const auto v = velocities();
    for (int q = 0; q < 49; ++q) {
        f[q] = v[q].x == 3 ? 0.3f : 1e-3f;
        g[q] = 0.01f;
    }
    lat.setCell(0, f, g);
    auto* fT = lat.fTable;
    auto* gT = lat.gTable;
    auto* table = lat.table;
    // Unreachable state: the debug instance prints the limit message.
    ::testing::internal::CaptureStdout();
    const cudaError_t ok = runOnceStatus([=](unsigned) {
        Properties<float> p{};
        getCellPropertiesDual(fT, gT, table, p, 0u);
        float l[4] = {0, 0, 0, 0}, fo[49], feq[49];
        equilibriumGenericDualFused<true>(fT, gT, l, fo, feq, table, p, 0u, 0u);
    });
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, cudaSuccess);
    EXPECT_NE(out.find("INFO : Newton solver exceeded max it count. Best Error : "), std::string::npos) << out;
    // A not-a-number state keeps lambda0 not-a-number: the assertion fails the launch.
    ::testing::internal::CaptureStderr();
    const cudaError_t bad = runOnceStatus([=](unsigned) {
        Properties<float> p{};
        getCellPropertiesDual(fT, gT, table, p, 0u);
        p.rho = std::numeric_limits<float>::quiet_NaN();
        float l[4] = {0, 0, 0, 0}, fo[49], feq[49];
        equilibriumGenericDualFused<true>(fT, gT, l, fo, feq, table, p, 0u, 0u);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, cudaErrorAssert);
    EXPECT_NE(err.find("0 && message"), std::string::npos) << err;
    cudaDeviceReset();
}

}  // namespace
