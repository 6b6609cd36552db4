// The 4x4 solvers, compensated sums and reciprocals of the equilibrium solver.
#include "model_test_support.h"

namespace {

using namespace model_test;

template <class T>
struct Linalg : ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Linalg, Precisions);

struct System {
    const char* what;
    long double J[4][4];
    long double x[4];
};

// The Jacobian of the equilibrium at rest (theta0, constant weights): the
// matrix the Newton step actually solves, spread over several magnitudes.
System equilibriumJacobian() {
    const auto v = velocities();
    const auto w = constantWeights();
    System s{"equilibrium Jacobian", {}, {0.3L, -1.5L, 0.25L, 0.01L}};
    for (int q = 0; q < 49; ++q) {
        const long double phi[4] = {1, static_cast<long double>(v[q].x), static_cast<long double>(v[q].y),
                                    v[q].x * v[q].x + v[q].y * v[q].y + kG * Pipeline2D::THETA0};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) s.J[i][j] += w[q] * phi[i] * phi[j];
    }
    return s;
}

std::vector<System> systems() {
    return {
        {"diagonal", {{4, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 0.5L, 0}, {0, 0, 0, 8}}, {1, -2, 3, 0.125L}},
        {"tridiagonal", {{4, 1, 0, 0}, {1, 4, 1, 0}, {0, 1, 4, 1}, {0, 0, 1, 4}}, {1, 2, 3, 4}},
        {"dense SPD",
         {{10, 2, -1, 3}, {2, 8, 1.5L, -2}, {-1, 1.5L, 6, 0.5L}, {3, -2, 0.5L, 9}},
         {-0.5L, 0.75L, 2, -1.25L}},
        equilibriumJacobian(),
    };
}

template <class T>
std::vector<T> solveOnDevice(const System& s, bool cholesky) {
    std::vector<T> flat(20);
    for (int i = 0; i < 4; ++i) {
        long double b = 0;
        for (int j = 0; j < 4; ++j) {
            flat[4 * i + j] = static_cast<T>(s.J[i][j]);
            b += s.J[i][j] * s.x[j];
        }
        flat[16 + i] = static_cast<T>(b);
    }
    DeviceArray<T> in(flat);
    DeviceArray<T> out(4);
    T* pin = in.data;
    T* pout = out.data;
    runThreads(1, [=](unsigned) {
        T J[4][4], r[4], d[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = pin[16 + i];
            for (int j = 0; j < 4; ++j) J[i][j] = pin[4 * i + j];
        }
        if constexpr (std::is_same_v<T, double>) {
            if (cholesky) {
                solveCholesky(J, r, d);
            } else {
                solveLDL(J, r, d);
            }
        } else {
            solveLDL(J, r, d);
        }
        for (int i = 0; i < 4; ++i) pout[i] = d[i];
    });
    return out.download();
}

TYPED_TEST(Linalg, SolversReproduceKnownSolutions) {
    using T = TypeParam;
    // LDL in double is exact to rounding; the Cholesky column scales are
    // single-precision reciprocals, which limits it to about 1e-8 relative.
    const double tolLDL = std::is_same_v<T, float> ? 2e-4 : 1e-11;
    const double tolCholesky = 2e-7;
    for (const System& s : systems()) {
        const int variants = std::is_same_v<T, double> ? 2 : 1;
        for (int c = 0; c < variants; ++c) {
            SCOPED_TRACE(std::string(s.what) + (c ? " (Cholesky)" : " (LDL)"));
            const auto d = solveOnDevice<T>(s, c == 1);
            const double tol = c == 1 ? tolCholesky : tolLDL;
            long double scale = 0;
            for (int i = 0; i < 4; ++i) scale = std::max(scale, std::fabs(s.x[i]));
            for (int i = 0; i < 4; ++i) {
                EXPECT_NEAR(static_cast<double>(d[i]), static_cast<double>(s.x[i]), tol * static_cast<double>(scale)) << i;
            }
        }
    }
}

TYPED_TEST(Linalg, SingularSystemsGiveNonFiniteSolutionsWithoutChecks) {
    using T = TypeParam;
    // A zero first pivot and a rank-deficient matrix.
    const System singular[] = {
        {"zero pivot", {{0, 1, 0, 0}, {1, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, {1, 1, 1, 1}},
        {"rank 3", {{1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, {1, 1, 1, 1}},
    };
    for (const System& s : singular) {
        for (int c = 0; c < (std::is_same_v<T, double> ? 2 : 1); ++c) {
            const auto d = solveOnDevice<T>(s, c == 1);
            bool finite = true;
            for (T v : d) finite = finite && std::isfinite(v);
            EXPECT_FALSE(finite) << s.what << (c ? " (Cholesky)" : " (LDL)");
        }
    }
}

TYPED_TEST(Linalg, CompensatedSumsBeatPlainSumsOverSixOrdersOfMagnitude) {
    using T = TypeParam;
    // Many small terms after one large one, like the weight spread of the lattice.
    std::vector<T> values{static_cast<T>(1)};
    const int count = 20000;
    for (int i = 0; i < count; ++i) values.push_back(static_cast<T>(std::is_same_v<T, float> ? 3e-8 : 3e-17) * (1 + i % 7));
    long double exact = 0;
    for (T v : values) exact += v;
    DeviceArray<T> in(values);
    DeviceArray<T> out(2);
    T* pin = in.data;
    T* pout = out.data;
    const unsigned n = static_cast<unsigned>(values.size());
    runThreads(1, [=](unsigned) {
        T sum = 0, c = 0, plain = 0;
        for (unsigned i = 0; i < n; ++i) {
            kahanAdd(sum, c, pin[i]);
            plain += pin[i];
        }
        pout[0] = sum;
        pout[1] = plain;
    });
    const auto r = out.download();
    const long double ulp = std::numeric_limits<T>::epsilon();
    EXPECT_LE(std::fabs(r[0] - exact), 2 * ulp);
    EXPECT_GT(std::fabs(r[1] - exact), 100 * ulp);
}

TYPED_TEST(Linalg, ReciprocalsAndExponential) {
    using T = TypeParam;
    const std::vector<T> xs = {1, 3, static_cast<T>(0.7), static_cast<T>(-2.5e-3), static_cast<T>(1e-30), 0};
    DeviceArray<T> in(xs);
    DeviceArray<T> out(2 * xs.size());
    T* pin = in.data;
    T* pout = out.data;
    runThreads(static_cast<unsigned>(xs.size()), [=](unsigned i) {
        pout[2 * i] = inverseFast(pin[i]);
        pout[2 * i + 1] = device_exp(pin[i]);
    });
    const auto r = out.download();
    for (std::size_t i = 0; i < xs.size(); ++i) {
        // The host layer computes the approximate reciprocal exactly.
        EXPECT_EQ(r[2 * i], static_cast<T>(1) / xs[i]) << i;
        EXPECT_EQ(r[2 * i + 1], std::exp(xs[i])) << i;
    }
}

}  // namespace
