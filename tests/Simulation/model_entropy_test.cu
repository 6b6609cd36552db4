// Entropic relaxation: branch cases of both forms, the root searches and
// their bisection fallback.
#include <functional>

#include "model_test_support.h"

namespace {

using namespace model_test;

using Pop = std::array<long double, 49>;

// H(f + alpha (feq - f)) - H(f) in long double, winv the reciprocal weights.
long double entropyChange(const Pop& f, const Pop& feq, const Pop& winv, long double alpha) {
    long double h = 0, h0 = 0;
    for (int q = 0; q < 49; ++q) {
        const long double p = f[q] + alpha * (feq[q] - f[q]);
        h += p * std::log(p * winv[q]);
        h0 += f[q] * std::log(f[q] * winv[q]);
    }
    return h - h0;
}

// Root of the entropy change in (lo, hi) by bisection; the change is negative at lo.
long double entropyRoot(const Pop& f, const Pop& feq, const Pop& winv, long double lo, long double hi) {
    for (int i = 0; i < 200; ++i) {
        const long double m = (lo + hi) / 2;
        (entropyChange(f, feq, winv, m) < 0 ? lo : hi) = m;
    }
    return (lo + hi) / 2;
}

struct Cell {
    Pop f, feq, winv;  // winv: reciprocal weights of the form (for the host checks)
};

// A cell at rest whose equilibrium is the weight table itself (density 1,
// sum of w |c|^2 = theta), and f = feq + delta, delta a
// deviation without mass, momentum or energy on the rest velocity and the
// axis velocities of rings 1 and 2 (12 z, -4 z, z). For z < 0 the entropy
// along the path is skewed so that its root lies above 2.
Cell makeCell(const Pop& w, long double z) {
    const auto v = velocities();
    Cell c;
    c.feq = w;
    for (int q = 0; q < 49; ++q) {
        const int ax = std::abs(v[q].x), ay = std::abs(v[q].y);
        long double d = 0;
        if (ax == 0 && ay == 0) d = 12 * z;
        if (ax + ay == 1) d = -4 * z;
        if ((ax == 2 && ay == 0) || (ax == 0 && ay == 2)) d = z;
        c.f[q] = c.feq[q] + d;
        c.winv[q] = 1 / w[q];
    }
    return c;
}

// The opposite skew (root below 2) plus a tiny corner population that reaches
// zero at alpha = 1.97 although R.x will claim 5: the probe and a Newton step
// at alpha = 2 give not-a-number, and the bisection finds the root below 1.97.
Cell withVanishingPopulation(const Pop& w) {
    Cell c = makeCell(w, 0.006L);
    c.feq[48] = c.f[48] * (1 - 1 / 1.97L);
    return c;
}

// The same path stretched so that the entropy returns to H(f) at alpha = root:
// feq' = f + (r / root)(feq - f), r the cell's own root.
Cell withRootAt(const Cell& c, long double r, long double root) {
    Cell b = c;
    for (int q = 0; q < 49; ++q) b.feq[q] = c.f[q] + (r / root) * (c.feq[q] - c.f[q]);
    return b;
}

template <class T>
struct Input {
    T f[49], feq[49];
    Vec3<T> R;
};

enum class Path { Newton, Bisection };

// Relaxation factor of the constant-weight form for each input.
template <class T>
std::vector<T> relaxConst(const std::vector<Input<T>>& in, const SolverParams& params, Path path) {
    DeviceArray<Input<T>> din(in);
    DeviceArray<SolverParams> dparams(std::vector<SolverParams>{params});
    DeviceArray<T> out(in.size());
    Input<T>* pin = din.data;
    const SolverParams* pp = dparams.data;
    T* pout = out.data;
    runThreads(static_cast<unsigned>(in.size()), [=](unsigned i) {
        const Properties<T> props{};
        pout[i] = path == Path::Newton ? relaxEntropyBSFLOAT(props, pin[i].R, pin[i].f, pin[i].feq, 0, 0u, pp).x
                                       : relaxEntropyBSFLOAT<true>(props, pin[i].R, pin[i].f, pin[i].feq, 0, 0u, pp).x;
    });
    return out.download();
}

// Relaxation factor of the dynamic-weight form; thread i reads column i of the rows.
template <class T>
std::vector<T> relaxDyn(const std::vector<Input<T>>& in, const std::vector<T>& rows, const SolverParams& params,
                        Path path) {
    DeviceArray<Input<T>> din(in);
    DeviceArray<T> drows(rows);
    DeviceArray<SolverParams> dparams(std::vector<SolverParams>{params});
    DeviceArray<T> out(in.size());
    Input<T>* pin = din.data;
    const T* prows = drows.data;
    const SolverParams* pp = dparams.data;
    T* pout = out.data;
    runThreads(static_cast<unsigned>(in.size()), [=](unsigned i) {
        const Properties<T> props{};
        WeightRows<T> wsInv = reinterpret_cast<WeightRows<T>>(prows);
        pout[i] = path == Path::Newton
                      ? relaxEntropyBS(wsInv, props, pin[i].R, pin[i].f, pin[i].feq, 0, pp, 0u, i).x
                      : relaxEntropyBS<true>(wsInv, props, pin[i].R, pin[i].f, pin[i].feq, 0, pp, 0u, i).x;
    });
    return out.download();
}

template <class T>
Input<T> toInput(const Pop& f, const Pop& feq, long double Rx, long double Ry) {
    Input<T> in{};
    for (int q = 0; q < 49; ++q) {
        in.f[q] = static_cast<T>(f[q]);
        in.feq[q] = static_cast<T>(feq[q]);
    }
    in.R = Vec3<T>{static_cast<T>(Rx), static_cast<T>(Ry), 0};
    return in;
}

template <class T>
struct Entropy : ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Entropy, Precisions);

// Root-search tolerance of a form (the constant-weight search is single precision in both builds).
template <class T>
constexpr double kRootTolConst = 2e-5;
template <class T>
constexpr double kRootTolDyn = std::is_same_v<T, float> ? 2e-5 : 1e-9;

// The path from feq + 0.3 delta towards feq + delta leads away from the
// equilibrium: the entropy rises from the start (s1 > 0) and stays above (s2 > 0).
Cell awayFromEquilibrium(const Cell& c) {
    Cell b = c;
    for (int q = 0; q < 49; ++q) b.f[q] = c.feq[q] + 0.3L * (c.f[q] - c.feq[q]);
    b.feq = c.f;
    return b;
}

TYPED_TEST(Entropy, ConstantWeightFormBranchCases) {
    using T = TypeParam;
    const Pop w = constantWeightsLD();
    const Cell high = makeCell(w, -0.006L);  // root above 2
    const Cell low = makeCell(w, 0.006L);    // root below 2
    const Cell back = awayFromEquilibrium(high);
    const long double rootHigh = entropyRoot(high.f, high.feq, high.winv, 1.0L, 2.5L);
    const long double rootLow = entropyRoot(low.f, low.feq, low.winv, 1.0L, 2.5L);
    ASSERT_GT(rootHigh, 2.03L);
    ASSERT_LT(rootHigh, 2.5L);
    ASSERT_GT(rootLow, 1.5L);
    ASSERT_LT(rootLow, 1.99L);
    ASSERT_LT(entropyChange(high.f, high.feq, high.winv, 0.001L), 0);  // s1 < 0
    ASSERT_GT(entropyChange(back.f, back.feq, back.winv, 0.001L), 0);  // s1 > 0
    ASSERT_GT(entropyChange(back.f, back.feq, back.winv, 2.0L), 0);    // s2 > 0
    const Cell nanCell = withVanishingPopulation(w);
    const long double nanRoot = entropyRoot(nanCell.f, nanCell.feq, nanCell.winv, 1.0L, 1.96L);
    ASSERT_LT(entropyChange(nanCell.f, nanCell.feq, nanCell.winv, 1.0L), 0);
    ASSERT_GT(entropyChange(nanCell.f, nanCell.feq, nanCell.winv, 1.96L), 0);

    // Roots just below and just above 1.01: the first is raised to 1.
    const Cell rootBelow = withRootAt(low, rootLow, 1.005L);
    const Cell rootAbove = withRootAt(low, rootLow, 1.02L);
    ASSERT_NEAR(static_cast<double>(entropyRoot(rootBelow.f, rootBelow.feq, rootBelow.winv, 1.0L, 1.5L)), 1.005, 1e-12);

    const double hi = static_cast<double>(rootHigh);
    struct Case {
        const char* what;
        const Cell* cell;
        double beta, trigger, Rx, Ry;
        double newton, bisection;  // expected results of the two instances
        double rootTol;            // 0: exact
    } cases[] = {
        {"R.x below 2: the positivity bound", &high, 1.0, 0.0, 1.5, 0.3, 1.5, 1.5, 0},
        {"2/beta below 2: alpha = 2/beta", &high, 1.25, 0.0, 10, 0.3, 1.6, 1.6, 0},
        {"near equilibrium: exactly 2", &high, 0.5, 0.5, 10, 0.3, 2.0, 2.0, 0},
        {"s1 < 0 and s2 < 0: alpha max", &high, 0.5, 0.0, 2.01, 0.3, 2.01, 2.01, 0},
        {"s1 > 0 and s2 > 0: 1/beta", &back, 0.8, 0.0, 2, 0.3, 1.25, 1.25, 0},
        {"root below 1.01: alpha = 1", &rootBelow, 1.0, 0.0, 2.01, 0.3, 1.0, 1.0, 0},
        {"root just above 1.01", &rootAbove, 1.0, 0.0, 2.01, 0.3, 1.02, 1.02, kRootTolConst<T>},
        {"root inside its bracket", &low, 1.0, 0.0, 10, 0.3, static_cast<double>(rootLow), static_cast<double>(rootLow),
         kRootTolConst<T>},
        // Newton stops at 2; the bisection searches up to alpha max = 2/beta.
        {"root above 2", &high, 0.5, 0.0, 10, 0.3, 2.0, hi, kRootTolConst<T>},
        {"root above alpha max", &high, 2 / (hi - 0.015), 0.0, 10, 0.3, 2.0, hi - 0.015, kRootTolConst<T>},
        {"not-a-number probe and Newton step: bisection", &nanCell, 1.0, 0.0, 5, 0.3, static_cast<double>(nanRoot),
         static_cast<double>(nanRoot), kRootTolConst<T>},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BetaRelaxation beta(k.beta);
        SolverParams params;
        params.trigger = k.trigger;
        const std::vector<Input<T>> in = {toInput<T>(k.cell->f, k.cell->feq, k.Rx, k.Ry)};
        const T newton = relaxConst<T>(in, params, Path::Newton)[0];
        const T bisect = relaxConst<T>(in, params, Path::Bisection)[0];
        if (k.rootTol == 0) {
            EXPECT_EQ(newton, static_cast<T>(k.newton));
            EXPECT_EQ(bisect, static_cast<T>(k.bisection));
        } else {
            EXPECT_NEAR(newton, k.newton, k.rootTol);
            EXPECT_NEAR(bisect, k.bisection, k.rootTol);
        }
    }
    // At the root the relaxed populations keep the initial entropy.
    for (const Cell* cell : {&low, &nanCell}) {
        BetaRelaxation beta(1.0);
        SolverParams params;
        const T a = relaxConst<T>({toInput<T>(cell->f, cell->feq, 5, 0.3)}, params, Path::Newton)[0];
        const long double slope =
            (entropyChange(cell->f, cell->feq, cell->winv, a + 1e-4L) - entropyChange(cell->f, cell->feq, cell->winv, a - 1e-4L)) /
            2e-4L;
        EXPECT_LT(std::fabs(entropyChange(cell->f, cell->feq, cell->winv, a)), std::fabs(slope) * kRootTolConst<T>);
    }
}

TYPED_TEST(Entropy, ConstantWeightRootsStayBetweenOneAndTwo) {
    using T = TypeParam;
    // Cells of either skew, probed far out: with beta_relaxation = 1 the factor
    // stays in [1, 2] on both instances.
    const Pop w = constantWeightsLD();
    BetaRelaxation beta(1.0);
    SolverParams params;
    std::vector<Input<T>> in;
    for (long double z : {-0.006L, -0.002L, -0.0005L, 0.0005L, 0.002L, 0.006L}) {
        const Cell c = makeCell(w, z);
        in.push_back(toInput<T>(c.f, c.feq, 50, 0.3));
    }
    for (Path path : {Path::Newton, Path::Bisection}) {
        for (T a : relaxConst<T>(in, params, path)) {
            EXPECT_GE(a, 1);
            EXPECT_LE(a, 2);
        }
    }
}

TYPED_TEST(Entropy, DynamicWeightFormBranchCasesWithTriggers) {
    using T = TypeParam;
    // Dynamic weights at the cell's temperature (host values of the polynomials).
    const long double theta = 0.7L;
    const auto W = referenceWeights1D(theta);
    const Pop w = productWeights(W);
    const Cell c = makeCell(w, -0.006L);
    const Cell low = makeCell(w, 0.006L);
    const Cell back = awayFromEquilibrium(c);
    // A milder cell on the same course: room for a path far beyond 2.
    const Cell backFar = awayFromEquilibrium(makeCell(w, -0.002L));
    ASSERT_GT(entropyChange(backFar.f, backFar.feq, backFar.winv, 0.001L), 0);  // s1 > 0
    ASSERT_GT(entropyChange(backFar.f, backFar.feq, backFar.winv, 5.0L), 0);    // s2 > 0, populations positive
    const long double root = entropyRoot(c.f, c.feq, c.winv, 1.0L, 2.5L);
    ASSERT_GT(root, 2.03L);
    ASSERT_LT(root, 2.5L);
    const long double rootLow = entropyRoot(low.f, low.feq, low.winv, 1.0L, 2.5L);
    ASSERT_GT(rootLow, 1.5L);
    ASSERT_LT(rootLow, 1.99L);
    const Cell nanCell = withVanishingPopulation(w);
    const long double nanRoot = entropyRoot(nanCell.f, nanCell.feq, nanCell.winv, 1.0L, 1.96L);

    struct Case {
        const char* what;
        const Cell* cell;
        double beta, trigger, trigger2, trigger3, Rx, Ry;
        double expected;
        double rootTol;
    } cases[] = {
        {"R.x below 2: R.x times trigger3", &c, 1.0, 0.0, 1.5, 0.5, 1.5, 0.3, 0.75, 0},
        // alpha max is min(R.x, 2) whatever beta is (2/beta does not enter).
        {"beta above 1: alpha max is min(R.x, 2), not 2/beta", &c, 1.25, 0.0, 1.5, 1.0, 10, 0.3, 2.0, kRootTolDyn<T>},
        {"near equilibrium: 2 without trigger3", &c, 0.5, 0.5, 1.5, 0.5, 10, 0.3, 2.0, 0},
        {"s1 < 0, s2 < 0, R.x above trigger2", &c, 0.5, 0.0, 1.5, 0.5, 2.01, 0.3, 0.75, 0},
        {"s1 < 0, s2 < 0, R.x below trigger2: alpha max 2", &c, 0.5, 0.0, 2.5, 0.5, 2.01, 0.3, 1.0, 0},
        {"s1 > 0, s2 > 0: 2 times trigger3", &back, 0.8, 0.0, 1.5, 0.5, 2, 0.3, 1.0, 0},
        // A positivity bound far above 2 does not lift alpha above 2 (alpha <= 2).
        {"s1 > 0, s2 > 0, R.x well above 2: still 2 times trigger3", &backFar, 0.8, 0.0, 1.5, 0.5, 5, 0.3, 1.0, 0},
        {"root search, times trigger3", &low, 0.5, 0.0, 1.5, 0.5, 10, 0.3, static_cast<double>(rootLow) * 0.5,
         kRootTolDyn<T>},
        // 2/beta lies above the root, yet alpha stays at 2 (omega at most 2 beta).
        {"2/beta above the root: alpha max 2 bounds the search", &c, 2 / (static_cast<double>(root) + 0.1), 0.0, 1.5,
         1.0, 10, 0.3, 2.0, kRootTolDyn<T>},
        {"trigger3 = 0 zeroes every path but near equilibrium", &c, 0.5, 0.0, 1.5, 0.0, 10, 0.3, 0.0, 0},
        // alpha max = 2: Newton starts there (not-a-number), the bisection's
        // midpoints stay below 1.97.
        {"not-a-number Newton step: bisection", &nanCell, 1.0, 0.0, 1.5, 1.0, 5, 0.3, static_cast<double>(nanRoot),
         kRootTolDyn<T>},
    };
    // Reciprocal weight rows, column i for case i.
    const unsigned count = sizeof(cases) / sizeof(cases[0]);
    std::vector<T> rows(4 * WEIGHT_COLUMNS, 0);
    for (unsigned i = 0; i < count; ++i)
        for (int j = 0; j < 4; ++j) rows[j * WEIGHT_COLUMNS + i] = static_cast<T>(1 / W[j]);
    for (unsigned i = 0; i < count; ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        SolverParams params;
        params.beta = k.beta;
        params.trigger = k.trigger;
        params.trigger2 = k.trigger2;
        params.trigger3 = k.trigger3;
        std::vector<Input<T>> in(i + 1, toInput<T>(k.cell->f, k.cell->feq, k.Rx, k.Ry));  // thread i reads column i
        const T newton = relaxDyn<T>(in, rows, params, Path::Newton)[i];
        const T bisect = relaxDyn<T>(in, rows, params, Path::Bisection)[i];
        if (k.rootTol == 0) {
            EXPECT_NEAR(newton, k.expected, 4 * std::numeric_limits<T>::epsilon());
            EXPECT_NEAR(bisect, k.expected, 4 * std::numeric_limits<T>::epsilon());
        } else {
            EXPECT_NEAR(newton, k.expected, k.rootTol);
            EXPECT_NEAR(newton, bisect, k.rootTol);
        }
    }
}

TYPED_TEST(Entropy, CheckValidityGivesTheEntropyAndItsTwoProbes) {
    using T = TypeParam;
    const Pop w = constantWeightsLD();
    const Cell c = makeCell(w, -0.006L);
    DeviceArray<Input<T>> din(std::vector<Input<T>>{toInput<T>(c.f, c.feq, 2.5, 0)});
    DeviceArray<Vec3<T>> out(1);
    Input<T>* pin = din.data;
    Vec3<T>* pout = out.data;
    runThreads(1, [=](unsigned) { pout[0] = checkValidity(pin[0].f, pin[0].feq, pin[0].R.x, 0); });
    const Vec3<T> r = out.download()[0];
    long double H0 = 0;
    for (int q = 0; q < 49; ++q) H0 += c.f[q] * std::log(c.f[q] * c.winv[q]);
    // Absolute tolerances: the terms are of order 0.1, their sum of order 0.01.
    const double tol = std::is_same_v<T, float> ? 1e-6 : 1e-13;
    EXPECT_NEAR(r.x, static_cast<double>(H0), tol);
    EXPECT_NEAR(r.y, static_cast<double>(entropyChange(c.f, c.feq, c.winv, 0.001L)), tol);
    EXPECT_NEAR(r.z, static_cast<double>(entropyChange(c.f, c.feq, c.winv, 2.5L)), tol);
    EXPECT_LT(r.y, 0);
}

}  // namespace
